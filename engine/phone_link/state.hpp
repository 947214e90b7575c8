// phone_link/state: PhoneLinkStore, the phone link's member of the engine
// state: the settings of phone.json, the pairing requests that wait for the
// user, the relay's last error and connected flag, each behind its own guard,
// with the link's wake signal and its clock; how start-up builds it, and how
// phone.json is written.
#pragma once

#include "base/clock.hpp"
#include "base/result.hpp"
#include "records/api/phone_link.hpp"
#include "runtime/guarded.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::files {
class StateFile;
}
namespace tessivar::runtime {
class Notify;
}

namespace tessivar::phone_link {

using Settings = records::api::PhoneLinkSettings;
using records::api::PendingPairing;
using records::api::Phone;
using records::api::PhoneStatus;
using records::api::read_phone;

using Clock = std::function<std::uint64_t()>;  // Unix ms

inline constexpr const char* kSettingsFile = "phone.json";

// A phone that asked to be paired; in memory only. The hub is shown the
// base, never the account.
struct PairingRequest : PendingPairing {
  std::string user_id;  // the account signed in when the phone asked
};

// Lock order: `pending` or `last_error` may be entered while inside
// `settings`, never the reverse. Every save of phone.json happens inside
// `settings`, so the file follows the order of the changes.
class PhoneLinkStore {
 public:
  PhoneLinkStore(Settings s, std::unique_ptr<files::StateFile> file, Clock clock = clock::unix_ms);
  ~PhoneLinkStore();

  runtime::Guarded<Settings> settings;
  runtime::Guarded<std::vector<PairingRequest>> pending;  // oldest first
  runtime::Guarded<std::optional<std::string>> last_error;
  std::atomic<bool> connected{false};

  // phone.json; the loader marks a file it could not use.
  files::StateFile& file() { return *file_; }

  // Wakes the phone link task: notify_all for the waits queued now, then
  // notify_one to keep a wake-up for a task that is busy.
  runtime::Notify& wake() { return *wake_; }

  // Now, read once at the start of each operation that needs it.
  std::uint64_t now() const { return clock_(); }
  // Tests drive the expiry and the refresh through it; set before any use.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  const std::unique_ptr<files::StateFile> file_;
  // Behind a pointer so the callers of the store need no Asio headers.
  const std::unique_ptr<runtime::Notify> wake_;
  Clock clock_;
};

// "link-" and the 32 hex digits of a fresh random UUID.
std::string new_link_id();

// The settings `file` holds, or the defaults when it cannot be used (a file
// that exists is then marked, so the first save sets it aside); an empty
// link id replaced by a new one, in memory only.
Settings read_settings(files::StateFile& file);

std::shared_ptr<PhoneLinkStore> load_at_start(const std::filesystem::path& engine_dir);

// Writes phone.json whole, pretty-printed, atomically. The caller holds the
// settings lock and passes the locked settings. The error is the system's
// text; memory keeps the settings either way.
Status<std::string> save_file(PhoneLinkStore& store, const Settings& settings);

}  // namespace tessivar::phone_link
