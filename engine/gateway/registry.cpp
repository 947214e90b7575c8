#include "gateway/registry.hpp"

#include "base/test_hooks.hpp"
#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"

// Both come from the build (CMake cache variables TESSIVAR_REGISTRY_KEY and
// TESSIVAR_REGISTRY_LABEL); only this file sees them.
#ifndef TESSIVAR_REGISTRY_KEY
#error "TESSIVAR_REGISTRY_KEY is set by the build"
#endif
#ifndef TESSIVAR_REGISTRY_LABEL
#error "TESSIVAR_REGISTRY_LABEL is set by the build"
#endif

namespace tessivar::gateway {

namespace {

constexpr std::string_view kKeyText = TESSIVAR_REGISTRY_KEY;
constexpr std::string_view kLabel = TESSIVAR_REGISTRY_LABEL "\n";
static_assert(kLabel.size() == 25, "the registry label is 24 ASCII characters");

constexpr const char* kNotSigned = "The app registry is not signed.";
constexpr const char* kBadSignature = "The app registry signature is not valid.";
constexpr const char* kUnreadable = "The app registry could not be read: ";
constexpr const char* kVersion = "This app registry version is not supported. Update Tessivar.";

}  // namespace

std::optional<std::string> decode_registry_key(std::string_view text) {
  auto key = crypto::base64_decode(text);
  if (!key || !crypto::ed25519_public_key_valid(*key)) return std::nullopt;
  return key;
}

// A test build may name its own key, so an engine under test loads a
// registry its test signed; a release build has only the built-in one.
std::optional<std::string> registry_key() {
  return decode_registry_key(test_hooks::build_value("REGISTRY_KEY", kKeyText));
}

std::string_view registry_label() { return kLabel; }

std::string write_registry(const Registry& registry) { return json::write_compact(registry); }

Result<Registry, std::string> load_registry(const SignedRegistry& signed_registry,
                                            const std::optional<std::string>& key) {
  // Without a key nothing can be believed: refused as if unsigned.
  if (!key || !signed_registry.sig) return Err(std::string(kNotSigned));
  auto sig = crypto::base64_decode(*signed_registry.sig);
  if (!sig || sig->size() != crypto::kEd25519SignatureBytes) return Err(std::string(kNotSigned));

  std::string message(kLabel);
  message += signed_registry.payload;
  if (!crypto::ed25519_verify(*sig, message, *key)) return Err(std::string(kBadSignature));

  // The version is looked at only once the whole payload has read.
  auto registry = json::read<Registry>(signed_registry.payload);
  if (!registry) return Err(kUnreadable + registry.error().text());
  if (registry->v != 1) return Err(std::string(kVersion));
  return std::move(*registry);
}

}  // namespace tessivar::gateway
