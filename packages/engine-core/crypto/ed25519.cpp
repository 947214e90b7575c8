/*
 * Checks detached Ed25519 signatures and public keys through libsodium. Both checks make sure the
 * library is initialised first and answer false, rather than report an error, when it is not.
 */
#include "crypto/ed25519.hpp"

#include <sodium.h>

namespace tessivar::crypto {

static_assert(kEd25519PublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kEd25519SignatureBytes == crypto_sign_BYTES);

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// sodium_init picks the implementations; it is thread-safe and idempotent.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool ed25519_verify(std::string_view signature, std::string_view message, std::string_view public_key) {
  if (!sodium_ready()) return false;
  // libsodium gets bare pointers and reads 64 and 32 bytes from them whatever the views hold, so
  // the lengths must be settled before the call.
  if (signature.size() != kEd25519SignatureBytes || public_key.size() != kEd25519PublicKeyBytes) return false;
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(), bytes(public_key)) == 0;
}

bool ed25519_public_key_valid(std::string_view public_key) {
  if (!sodium_ready() || public_key.size() != kEd25519PublicKeyBytes) return false;
  return crypto_core_ed25519_is_valid_point(bytes(public_key)) == 1;
}

}  // namespace tessivar::crypto
