// credential_store: where secrets live that must never sit in a plain state
// file (the refresh token, endpoint keys, vault values). Entries are keyed by
// a service and a user name. On Linux the Secret Service holds them when one
// answers on the session bus; otherwise a file readable only by the user,
// under the engine folder. No secret ever reaches a log line or an error.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tessivar::platform {

struct CredentialError {
  enum class Kind {
    kNotFound,     // no entry under that service and user
    kUnavailable,  // the store could not be opened
    kFailed,       // the store was open but the operation failed
  };
  Kind kind = Kind::kFailed;
  std::string message;  // safe to log: names the failure, never a secret
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual Result<std::string, CredentialError> get(std::string_view service, std::string_view user) = 0;
  virtual Status<CredentialError> set(std::string_view service, std::string_view user, std::string_view secret) = 0;
  // Removing an entry that is not there is kNotFound.
  virtual Status<CredentialError> remove(std::string_view service, std::string_view user) = 0;

  // Which store this is: "secret service", "file", or "unavailable" when
  // the Secret Service client could not be loaded.
  virtual std::string_view kind() const = 0;
};

// The file store's place: <engine folder>/credentials/credentials.json.
std::filesystem::path credential_file();

// A store in one JSON file (folder 0700, file 0600, replaced atomically).
std::shared_ptr<CredentialStore> file_credential_store(std::filesystem::path file);

// The Secret Service when one answers on the session bus within a short
// wait, else the file store at credential_file(). Logs one line saying
// which. Blocks for that wait. When the Secret Service client (libsecret,
// GIO) cannot be loaded, a store whose every call fails as kUnavailable.
std::shared_ptr<CredentialStore> open_credential_store();

// A store that makes open_credential_store()'s choice at its first call,
// from whichever thread makes it; the engine's, so a start that reads no
// secret neither loads the client nor waits for the bus.
std::shared_ptr<CredentialStore> credential_store_at_first_use();

}  // namespace tessivar::platform
