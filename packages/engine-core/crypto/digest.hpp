// digest: SHA-256 and HMAC-SHA256 through OpenSSL 3. The 32-byte results are
// plain arrays; crypto::hex gives their text form.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tessivar::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);

// SHA-256 fed piece by piece, for data too big to hold at once (files being
// downloaded or checked).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// RFC 2104 with SHA-256: a key longer than 64 bytes enters as its digest.
Digest hmac_sha256(std::string_view key, std::string_view message);

// Equal length and bytes, in a time that does not tell how many leading
// bytes agree.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace tessivar::crypto
