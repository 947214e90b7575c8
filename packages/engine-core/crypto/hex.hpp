// hex: lower-case hexadecimal text of bytes, two digits per byte, high half
// first. Used for digests, proofs and ids.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessivar::crypto {

std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

}  // namespace tessivar::crypto
