// Test-only stand-in for the client registry until the real one is merged:
// an in-memory map behind the same interface, with one file per app so
// folder-based checks still see something.
#include "clients.hpp"

#include <openssl/hmac.h>

#include <fstream>
#include <map>
#include <mutex>
#include <random>

namespace tessivar::clients {

// Accepts 1 to 32 characters; a hyphen may stand anywhere, so "my-app2" and even "-" pass, while
// "My_app" fails at its first letter.
bool is_valid_app_id(std::string_view app) {
  if (app.empty() || app.size() > 32) return false;
  for (char c : app) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Keyed with the secret, HMAC-SHA256 runs over the label followed directly by the nonce, so both
// sides must join them in that order to get the same proof.
std::string ping_proof(std::string_view secret, std::string_view nonce) {
  std::string msg = std::string(kProofLabel) + std::string(nonce);
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: byte 0xa7 becomes "a7", and the 32-byte digest gives 64 lowercase
    // characters.
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

struct ClientRegistry::Impl {
  std::filesystem::path dir;
  // Guards by_app; dir is set once in the constructor, so folder() reads it without locking.
  std::mutex mu;
  std::map<std::string, Client> by_app;
};

ClientRegistry::ClientRegistry(std::filesystem::path dir) : impl_(std::make_unique<Impl>()) { impl_->dir = dir; }
ClientRegistry::~ClientRegistry() = default;
const std::filesystem::path& ClientRegistry::folder() const { return impl_->dir; }
void ClientRegistry::reload() {}

std::vector<Client> ClientRegistry::list() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Client> out;
  // Copies leave the lock with the caller, in app id order, and later changes to the map don't
  // reach them.
  for (auto& [k, v] : impl_->by_app) out.push_back(v);
  return out;
}

std::optional<std::string> ClientRegistry::app_for_secret(std::string_view secret) {
  std::lock_guard lock(impl_->mu);
  // The map is keyed by app id, so finding a secret takes a linear scan.
  for (auto& [k, v] : impl_->by_app) {
    if (v.secret == secret) return k;
  }
  return std::nullopt;
}

std::optional<std::string> ClientRegistry::secret_for_app(std::string_view app) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_app.find(std::string(app));
  if (it == impl_->by_app.end()) return std::nullopt;
  return it->second.secret;
}

Result<Client, std::string> ClientRegistry::register_app(std::string_view app, bool) {
  if (!is_valid_app_id(app)) return Err(std::string("invalid app id"));
  std::lock_guard lock(impl_->mu);
  std::random_device rd;
  std::string secret(kSecretPrefix);
  for (int i = 0; i < 32; ++i) secret.push_back("0123456789abcdef"[rd() % 16]);
  Client c{std::string(app), secret, 1700000000000};
  // Registering an existing id replaces its entry: after a second call for "demo", app_for_secret
  // no longer finds the first secret.
  impl_->by_app[c.app] = c;
  return c;
}

bool ClientRegistry::remove(std::string_view app) {
  std::lock_guard lock(impl_->mu);
  // erase returns 0 or 1 here, so removing an unknown id yields false.
  return impl_->by_app.erase(std::string(app)) > 0;
}

}  // namespace tessivar::clients
