// digest: SHA-256 and HMAC-SHA256 through OpenSSL 3. The 32-byte results are
// plain arrays; crypto::hex gives their text form.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tessivar::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);

// RFC 2104 with SHA-256: a key longer than 64 bytes enters as its digest.
Digest hmac_sha256(std::string_view key, std::string_view message);

}  // namespace tessivar::crypto
