/*
 * Keeps an index of secret names with the time each was set, mirrored to a JSON file, while the
 * values themselves go to the credential store. The constructor loads the index; put() and
 * remove() then change store, index and file under one mutex, while get() checks the index first
 * and reads the store without the lock. The free functions supply the name rule, the service name
 * and the file write, and resolve_plan_secrets() gathers a plan's values through get().
 */
#include "darovo/vault.hpp"

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "darovo/plan.hpp"
#include "darovo/record_file.hpp"
#include "json/value.hpp"
#include "platform/credential_store.hpp"

#include <cstdlib>

namespace tessivar::darovo {

namespace {

constexpr std::size_t kMaxSecretNameBytes = 64;

bool is_secret_name_char(char c) { return ascii::is_upper(c) || ascii::is_digit(c) || c == '_'; }

// The index in vault.json, or nothing when the file does not read as one.
std::optional<SecretNames> parse_index(const std::string& bytes) {
  if (!json::valid_utf8(bytes)) return std::nullopt;
  auto entries = json::read<std::vector<records::SecretInfo>>(bytes);
  if (!entries) return std::nullopt;
  SecretNames names;
  // A name listed twice keeps its last time: A with 1 and then A with 2 ends as A with 2.
  for (records::SecretInfo& entry : *entries) names.insert_or_assign(std::move(entry.name), entry.updated_at);
  return names;
}

// The map's byte order carries over to the list and the file: digits sort before capitals and
// capitals before "_", so A1, AB, A_1.
std::vector<records::SecretInfo> entries_of(const SecretNames& names) {
  std::vector<records::SecretInfo> entries;
  entries.reserve(names.size());
  for (const auto& [name, updated_at] : names) entries.push_back(records::SecretInfo{name, updated_at});
  return entries;
}

// Every refusal of a put answers 400 "invalid_secret", whatever its kind.
Err<Failure> not_stored(FailureKind kind, std::string message) {
  return Err(Failure{kind, "invalid_secret", std::move(message)});
}

}  // namespace

Vault::Vault(std::filesystem::path index, std::shared_ptr<platform::CredentialStore> credentials)
    : index_(std::move(index)), service_(vault::service_name()), credentials_(std::move(credentials)) {
  std::optional<std::string> bytes = index_.load();
  if (!bytes) return;
  std::optional<SecretNames> names = parse_index(*bytes);
  // Overwriting an index that does not read would lose every name, and with
  // the names the way to their values: the first save sets it aside first.
  if (names) names_ = std::move(*names);
  else index_.mark_unreadable();
}

std::vector<records::SecretInfo> Vault::list() const {
  std::lock_guard lock(mutex_);
  return entries_of(names_);
}

bool Vault::has(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return names_.find(name) != names_.end();
}

// has() takes and releases the mutex itself, so this must not hold it around the call: std::mutex
// is not recursive. A name unknown to the index never reaches the credential store, even if a
// value is there.
std::optional<std::string> Vault::get(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  auto value = credentials_->get(service_, name);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<records::SecretInfo, Failure> Vault::put(std::string_view name, std::string_view value) {
  if (!vault::valid_secret_name(name)) return not_stored(FailureKind::invalid, std::string(kBadSecretName));
  if (value.empty() || value.size() > kMaxSecretBytes) {
    return not_stored(FailureKind::invalid, std::string(kBadSecretSize));
  }
  std::lock_guard lock(mutex_);
  // A full vault still accepts a new value for a name it holds; only a 201st name is refused.
  if (names_.size() >= kMaxSecrets && names_.find(name) == names_.end())
    return not_stored(FailureKind::invalid, "The vault holds at most " + std::to_string(kMaxSecrets) + " secrets.");
  // Stored before the name is indexed, so a name is not listed for a value the store refused.
  auto stored = credentials_->set(service_, name, value);
  if (!stored) {
    const platform::CredentialError& e = stored.error();
    if (e.kind == platform::CredentialError::Kind::kUnavailable)
      return not_stored(FailureKind::unavailable, "The credential store is not available: " + e.message);
    return not_stored(FailureKind::io, "Could not save the secret: " + e.message);
  }
  std::uint64_t now = clock::unix_ms();
  names_.insert_or_assign(std::string(name), now);
  auto written = vault::write_index(index_, names_);
  if (!written) return not_stored(FailureKind::io, std::move(written).error());
  return records::SecretInfo{std::string(name), now};
}

Status<Failure> Vault::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = names_.find(name);
  if (it == names_.end()) return Err(Failure{FailureKind::not_found, "not_found", std::string(kNoSuchSecret)});
  // Dropping the name is enough to hide the value, since get() asks the index before the store.
  names_.erase(it);
  (void)credentials_->remove(service_, name);
  auto written = vault::write_index(index_, names_);
  if (!written) return Err(Failure{FailureKind::io, "internal", std::move(written).error()});
  return Ok{};
}

namespace vault {

bool valid_secret_name(std::string_view name) {
  // The empty test comes first because front() needs at least one character. The first must be a
  // capital, so 1TOKEN and _TOKEN are refused.
  if (name.empty() || name.size() > kMaxSecretNameBytes || !ascii::is_upper(name.front())) return false;
  for (char c : name)
    if (!is_secret_name_char(c)) return false;
  return true;
}

std::string service_name() {
  const char* value = std::getenv("TESSIVAR_VAULT_SERVICE");
  if (!value || !utf8::is_valid(value) || utf8::trim_space(value).empty()) return std::string(kDefaultVaultService);
  return value;
}

// Vault can be neither copied nor moved, so it must be built directly in the return statement; a
// named local would not compile.
Vault open(const std::filesystem::path& index, std::shared_ptr<platform::CredentialStore> credentials) {
  return Vault(index, std::move(credentials));
}

Status<std::string> write_index(files::StateFile& index, const SecretNames& names) {
  auto written = index.save(json::write_pretty(entries_of(names)));
  if (!written) return Err(could_not_save(written.error()));
  return Ok{};
}

Result<std::map<std::string, std::string>, std::vector<std::string>> resolve_plan_secrets(
    const Vault& vault, const records::FlightPlan& plan) {
  std::map<std::string, std::string> values;
  std::vector<std::string> missing;
  for (const std::string& name : plan::secret_names(plan)) {
    std::optional<std::string> value = vault.get(name);
    // After the first missing name no more values are collected, yet the loop runs on so the error
    // lists each missing one. With A and C available and B not, the result is an error holding B
    // alone.
    if (!value) missing.push_back(name);
    else if (missing.empty()) values.emplace(name, std::move(*value));
  }
  if (!missing.empty()) return Err(std::move(missing));
  return values;
}

}  // namespace vault

}  // namespace tessivar::darovo
