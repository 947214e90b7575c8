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

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tessivar::crypto
