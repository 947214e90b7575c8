// ed25519: strict verification of detached Ed25519 signatures (libsodium).
// Non-canonical signatures and small-order public keys are refused, so one
// message has one valid signature per key.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessivar::crypto {

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// True only for a 64-byte signature of `message` under the 32-byte key.
bool ed25519_verify(std::string_view signature, std::string_view message, std::string_view public_key);

// True for 32 bytes that encode a point this verification accepts as a key.
bool ed25519_public_key_valid(std::string_view public_key);

}  // namespace tessivar::crypto
