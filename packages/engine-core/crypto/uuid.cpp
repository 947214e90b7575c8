/*
 * Makes version-4 UUIDs from 16 random bytes; the text forms and short ids are all built on
 * uuid_v4_bytes.
 */
#include "crypto/uuid.hpp"

#include "crypto/hex.hpp"
#include "crypto/random.hpp"

#include <array>
#include <cassert>
#include <cstdint>

namespace tessivar::crypto {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  crypto::random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

std::string uuid_v4() { return crypto::hex(uuid_v4_bytes()); }

std::string uuid_v4_hyphenated() {
  std::string id = uuid_v4();
  // Each position counts the hyphens already inserted (12 + 1, 16 + 2, 20 + 3), so the order must
  // stay ascending.
  for (std::size_t at : {8u, 13u, 18u, 23u}) id.insert(at, 1, '-');
  return id;
}

std::string short_id(std::size_t digits) {
  assert(digits <= 32);
  return uuid_v4().substr(0, digits);
}

}  // namespace tessivar::crypto
