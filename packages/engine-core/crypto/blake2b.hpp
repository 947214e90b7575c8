// blake2b: BLAKE2b-512 (libsodium's generic hash at its largest output), the
// digest that minisign's pre-hashed signatures sign.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tessivar::crypto {

using Blake2b512 = std::array<std::uint8_t, 64>;

// Unkeyed.
Blake2b512 blake2b_512(std::string_view data);

}  // namespace tessivar::crypto
