// library_sync/state: BackupStore, everything the engine knows about the
// library backup as one BackupRecord behind one mutex, with the backup
// task's wake signal and the client's time limits; and how start-up builds
// it from library-sync.json.
#pragma once

#include "records/api/library_sync.hpp"
#include "runtime/guarded.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessivar::files {
class StateFile;
}
namespace tessivar::runtime {
class Notify;
}

namespace tessivar::library_sync {

using Settings = records::api::LibrarySyncSettings;

inline constexpr const char* kSettingsFile = "library-sync.json";

// A service request ends within this, body included.
inline constexpr std::chrono::milliseconds kServiceLimit{30'000};
// A blob upload has no overall limit (a large file on a slow link takes
// what it takes), but one on which nothing has moved this long is dead.
inline constexpr std::chrono::milliseconds kUploadStall{120'000};

// Why the last upload of one item failed, and when to try it again.
struct BackupFailure {
  std::string message;
  std::uint64_t retry_at = 0;  // Unix ms
  std::uint32_t attempts = 0;  // from 1
};

// The record behind the store's mutex: the status the hub sees (its
// members first), and what never leaves the engine.
struct BackupRecord : records::api::BackupStatus {
  std::set<std::string> excluded;  // ascending byte order, each once
  std::unordered_map<std::string, std::string> object_ids;  // item id -> cloud object id
  std::unordered_map<std::string, BackupFailure> failures;  // item id -> last failure
  // library-sync.json, which save_settings writes; copies share it.
  std::shared_ptr<files::StateFile> settings_file;
};

class BackupStore : public runtime::Guarded<BackupRecord> {
 public:
  explicit BackupStore(BackupRecord record);
  ~BackupStore();

  // Raised by the routes after the lock is released; the backup task waits
  // on it. Keeps one wake-up for a task that is busy.
  runtime::Notify& wake() { return *wake_; }
  // The same signal for modules that may not include this one.
  std::shared_ptr<runtime::Notify> wake_handle() const { return wake_; }

  // The backup task's end at the engine's stop: asked for by the stop step
  // (which wakes the task), and whether the task still runs.
  void ask_task_to_stop();
  bool task_stop_asked() const { return stop_asked_.load(); }
  void set_task_running(bool running) { task_running_ = running; }
  bool task_running() const { return task_running_.load(); }

  // Tests shorten these.
  std::chrono::milliseconds service_limit() const { return std::chrono::milliseconds(service_limit_ms_.load()); }
  void set_service_limit(std::chrono::milliseconds limit) { service_limit_ms_ = limit.count(); }
  std::chrono::milliseconds upload_stall() const { return std::chrono::milliseconds(upload_stall_ms_.load()); }
  void set_upload_stall(std::chrono::milliseconds stall) { upload_stall_ms_ = stall.count(); }

 private:
  // Behind a pointer so the callers of the record need no Asio headers.
  const std::shared_ptr<runtime::Notify> wake_;
  std::atomic<bool> stop_asked_{false};
  std::atomic<bool> task_running_{false};
  std::atomic<std::int64_t> service_limit_ms_{kServiceLimit.count()};
  std::atomic<std::int64_t> upload_stall_ms_{kUploadStall.count()};
};

// The settings `file` holds; switched off with nothing excluded when it
// cannot be used. A file that exists but does not read is marked, so the
// first save sets it aside.
Settings read_settings(files::StateFile& file);

// The record start-up begins with: the settings, an empty state, nothing
// else known yet.
BackupRecord start_record(const Settings& settings, std::shared_ptr<files::StateFile> file);

std::shared_ptr<BackupStore> load_at_start(const std::filesystem::path& engine_dir);

}  // namespace tessivar::library_sync
