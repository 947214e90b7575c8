/*
 * Hashes tokens for lookup and builds random bytes from whole UUID blocks.
 */
#include "gateway/codes.hpp"

#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/uuid.hpp"

namespace tessivar::gateway {

std::string token_hash(std::string_view token) { return crypto::hex(crypto::sha256(token)); }

std::string random_bytes(std::size_t n) {
  std::string out;
  // Room for the last block's overshoot: n = 20 takes two blocks, 32 bytes.
  out.reserve(n + 16);
  while (out.size() < n) {
    auto block = crypto::uuid_v4_bytes();
    out.append(block.begin(), block.end());
  }
  out.resize(n);
  return out;
}

}  // namespace tessivar::gateway
