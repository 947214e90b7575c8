// Ed25519 signers for tests: a fresh key pair per object, so no private key
// is ever committed. Signs the way the maker's signers do: a context label
// followed by the payload.
#pragma once

#include "catalog/catalog.hpp"
#include "crypto/base64.hpp"
#include "json/record.hpp"

#include <sodium.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tessivar::testing {

class Signer {
 public:
  explicit Signer(std::string label) : label_(std::move(label)) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_, sk_);
  }

  std::string public_key() const { return std::string(reinterpret_cast<const char*>(pk_), sizeof pk_); }
  std::string key_text() const { return crypto::base64_encode(public_key()); }

  // The 64 signature bytes over the label and the payload.
  std::string raw_sig(std::string_view payload) const {
    std::string message(label_);
    message += payload;
    unsigned char out[crypto_sign_BYTES];
    crypto_sign_detached(out, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk_);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
  }
  // The same in standard Base64.
  std::string sig(std::string_view payload) const { return crypto::base64_encode(raw_sig(payload)); }

 private:
  std::string label_;
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
};

// The catalog's signer and its envelopes.
class CatalogSigner : public Signer {
 public:
  CatalogSigner() : Signer(std::string(catalog::signing_label())) {}

  catalog::SignedCatalog envelope(std::string payload) const {
    std::string s = sig(payload);
    return catalog::SignedCatalog{2, std::move(payload), std::move(s)};
  }
  catalog::SignedCatalog envelope(const catalog::Catalog& c) const { return envelope(json::write_compact(c)); }

  // The bytes of a published catalog file.
  std::string file(const catalog::Catalog& c) const { return json::write_compact(envelope(c)); }
};

// A small valid catalog of the given version: two families, three models.
inline catalog::Catalog sample_catalog(std::uint32_t version, std::optional<std::string> published_at = std::nullopt) {
  using records::CatalogModel;
  auto model = [](std::string id, std::string tag) {
    return CatalogModel{id, "Model " + id, std::move(tag), 2.5, false, 8192, "https://models.test/" + id, "For tests."};
  };
  return catalog::Catalog{2,
                          version,
                          std::move(published_at),
                          {{"alpha", "Alpha", {model("a1", "alpha:1b"), model("a2", "alpha:2b")}},
                           {"beta", "Beta", {model("b1", "beta:7b-q4")}}}};
}

}  // namespace tessivar::testing
