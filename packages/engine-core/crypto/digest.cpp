#include "crypto/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

namespace tessivar::crypto {
namespace {

// These calls fail only when OpenSSL itself is broken (no provider, no
// memory); going on with a wrong digest would be worse than stopping.
void require(bool ok) {
  if (!ok) std::abort();
}

EVP_MAC* hmac_algorithm() {
  // Fetched once: an explicit fetch per call would search the provider
  // tables on every request. The object is read-only and shared by threads.
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    require(m != nullptr);
    return m;
  }();
  return mac;
}

// Fetched once for the same reason: EVP_sha256() is fetched anew from the
// providers, under their lock, on every digest it starts, and every guarded
// request digests its secret.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    require(m != nullptr);
    return m;
  }();
  return md;
}

}  // namespace

Digest sha256(std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  require(EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_algorithm(), nullptr) == 1 &&
          len == out.size());
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  require(ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_algorithm(), nullptr) == 1);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  require(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) == 1);
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) == 1 && len == out.size());
  return out;
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac_algorithm()), &EVP_MAC_CTX_free);
  require(ctx != nullptr);
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const unsigned char kNoKey = 0;
  const auto* key_bytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  require(EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) == 1);
  require(EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1);
  Digest out{};
  std::size_t len = 0;
  require(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size());
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessivar::crypto
