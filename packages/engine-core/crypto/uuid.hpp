// crypto/uuid: random version-4 UUIDs (RFC 4122 variant) in the simple form, 32
// lower-case hex digits without hyphens, in the hyphenated form, and the short
// ids cut from them.
// The bits come from the OS random source; see crypto/random.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessivar::crypto {

std::string uuid_v4();

// The 16 bytes of a fresh version-4 UUID.
std::array<std::uint8_t, 16> uuid_v4_bytes();

// The same in the hyphenated form, 8-4-4-4-12 digits (36 characters), for
// ids that outside services read as UUIDs.
std::string uuid_v4_hyphenated();

// The first `digits` hex digits of a fresh uuid_v4(); ids use 12, 10 or 6.
std::string short_id(std::size_t digits);

}  // namespace tessivar::crypto
