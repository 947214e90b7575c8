// darovo/vault: the bots' named secrets. Owns the secret-name rule, the
// index of names in vault.json (never a value) behind its own lock, and the
// values kept only in the credential store under (service, name). The calls
// that reach the credential store block: callers run them on the blocking
// pool (runtime::on_pool). Taken after the store's registry lock, never
// before it.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"
#include "files/state_file.hpp"
#include "records/flight_plan.hpp"
#include "records/vault.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::platform {
class CredentialStore;
}

namespace tessivar::darovo {

inline constexpr std::string_view kDefaultVaultService = "tessivar-darovo";
inline constexpr std::size_t kMaxSecrets = 200;
inline constexpr std::size_t kMaxSecretBytes = 8192;

inline constexpr std::string_view kBadSecretName =
    "Use capitals, digits and _ for the name, for example TELEGRAM_TOKEN.";
inline constexpr std::string_view kBadSecretSize = "The value must be between 1 byte and 8 KB.";
inline constexpr std::string_view kNoSuchSecret = "There is no secret with this name.";

// Secret name to the time it was last set (Unix ms), in byte order.
using SecretNames = std::map<std::string, std::uint64_t, std::less<>>;

class Vault {
 public:
  // What vault::open does.
  Vault(std::filesystem::path index, std::shared_ptr<platform::CredentialStore> credentials);
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  const std::string& service() const { return service_; }
  const std::filesystem::path& index_path() const { return index_.path(); }

  // Every name in byte order; no value is read.
  std::vector<records::SecretInfo> list() const;
  bool has(std::string_view name) const;
  // The value, or nothing on any failure; the lock is released before the
  // credential store is read, and values are never cached.
  std::optional<std::string> get(std::string_view name) const;
  // Name, size and count are checked before the credential store is touched
  // (invalid, "invalid_secret"); a failure there (unavailable or io) leaves
  // the index and vault.json as they were.
  Result<records::SecretInfo, Failure> put(std::string_view name, std::string_view value);
  // Failures of the credential store are ignored: the value may already be
  // gone from it. An unknown name is not_found ("not_found"); a failed write
  // of vault.json is io ("internal").
  Status<Failure> remove(std::string_view name);

 private:
  files::StateFile index_;
  const std::string service_;
  const std::shared_ptr<platform::CredentialStore> credentials_;
  // Held by put and remove across the credential store and the file, so
  // their effects never interleave.
  mutable std::mutex mutex_;
  SecretNames names_;
};

namespace vault {

// 1 to 64 bytes of A-Z, 0-9 and "_", starting with A-Z; nothing trimmed.
bool valid_secret_name(std::string_view name);

// TESSIVAR_VAULT_SERVICE when it is valid UTF-8 and not blank (used
// untrimmed), else "tessivar-darovo".
std::string service_name();

// Reads the service name once and the index at `index`; a missing or
// invalid file opens as an empty index. An invalid one is set aside as
// vault.json.bad before the first save would replace it, so the names it
// lists are not lost with it.
Vault open(const std::filesystem::path& index, std::shared_ptr<platform::CredentialStore> credentials);

// The index as a pretty array ("[]" when empty); "Could not save: <reason>"
// on failure, vault.json then as it was.
Status<std::string> write_index(files::StateFile& index, const SecretNames& names);

// Each secret the plan's placeholders name, by name; or, when any value
// cannot be had (not listed, or the credential store fails), those names
// ascending and no value at all. Blocks on the credential store.
Result<std::map<std::string, std::string>, std::vector<std::string>> resolve_plan_secrets(
    const Vault& vault, const records::FlightPlan& plan);

}  // namespace vault

}  // namespace tessivar::darovo
