// The file form of the credential store: one JSON object, service to user to
// secret, in a 0600 file inside a 0700 folder. Each call reads the file
// anew, so an edit from outside is seen and nothing lingers in memory longer
// than the call.
#include "platform/credential_store.hpp"

#include "files/state_file.hpp"
#include "json/record.hpp"
#include "paths/paths.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tessivar::platform {
namespace {

using Entries = std::map<std::string, std::map<std::string, std::string>>;

CredentialError failed(std::string message) {
  return CredentialError{CredentialError::Kind::kFailed, std::move(message)};
}

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

  Result<std::string, CredentialError> get(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    auto entries = load();
    if (!entries) return Err(entries.error());
    auto by_service = entries->find(std::string(service));
    if (by_service == entries->end()) return Err(not_found());
    auto entry = by_service->second.find(std::string(user));
    if (entry == by_service->second.end()) return Err(not_found());
    return std::move(entry->second);
  }

  Status<CredentialError> set(std::string_view service, std::string_view user, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    // An unreadable file is replaced (set aside first by the state file);
    // refusing every write because of it would lose the new secret too.
    Entries entries = load().value_or(Entries{});
    entries[std::string(service)][std::string(user)] = std::string(secret);
    return save(entries);
  }

  Status<CredentialError> remove(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    auto entries = load();
    if (!entries) return Err(entries.error());
    auto by_service = entries->find(std::string(service));
    if (by_service == entries->end() || by_service->second.erase(std::string(user)) == 0) return Err(not_found());
    if (by_service->second.empty()) entries->erase(by_service);
    return save(*entries);
  }

  std::string_view kind() const override { return "file"; }

 private:
  static CredentialError not_found() { return CredentialError{CredentialError::Kind::kNotFound, {}}; }

  // A missing file is an empty store.
  Result<Entries, CredentialError> load() {
    auto bytes = files::read(file_.path());
    if (!bytes) {
      if (bytes.error() == files::ReadError::kMissing) return Entries{};
      file_.mark_unreadable();
      return Err(failed("The credential file cannot be read."));
    }
    auto entries = json::read<Entries>(*bytes);
    if (!entries) {
      file_.mark_unreadable();
      return Err(failed("The credential file is damaged."));
    }
    return std::move(entries).value();
  }

  Status<CredentialError> save(const Entries& entries) {
    auto saved = file_.save(json::write_pretty(entries));
    if (!saved) return Err(failed("The credential file cannot be written: " + saved.error()));
    return Ok{};
  }

  std::mutex mutex_;
  files::StateFile file_;
};

}  // namespace

std::filesystem::path credential_file() { return paths::engine_dir() / "credentials" / "credentials.json"; }

std::shared_ptr<CredentialStore> file_credential_store(std::filesystem::path file) {
  return std::make_shared<FileCredentialStore>(std::move(file));
}

}  // namespace tessivar::platform
