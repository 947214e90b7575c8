#include "crypto/blake2b.hpp"

#include <sodium.h>

namespace tessivar::crypto {

Blake2b512 blake2b_512(std::string_view data) {
  // sodium_init picks the fastest implementation; thread-safe and idempotent.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  static_assert(crypto_generichash_BYTES_MAX == 64);
  Blake2b512 out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                     0);
  return out;
}

}  // namespace tessivar::crypto
