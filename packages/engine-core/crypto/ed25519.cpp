#include "crypto/ed25519.hpp"

#include <sodium.h>

namespace tessivar::crypto {

static_assert(kEd25519PublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kEd25519SignatureBytes == crypto_sign_BYTES);

bool ed25519_verify(std::string_view signature, std::string_view message,
                    std::string_view public_key) {
  // sodium_init picks the implementations; it is thread-safe and idempotent.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  if (signature.size() != kEd25519SignatureBytes || public_key.size() != kEd25519PublicKeyBytes)
    return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

}  // namespace tessivar::crypto
