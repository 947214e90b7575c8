// library_sync/state: BackupStore, everything the engine knows about the
// library backup as one BackupRecord behind one mutex; and how start-up
// builds it from library-sync.json.
#pragma once

#include "records/api/library_sync.hpp"
#include "runtime/guarded.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessivar::library_sync {

using Settings = records::api::LibrarySyncSettings;

inline constexpr const char* kSettingsFile = "library-sync.json";

// Why the last upload of one item failed, and when to try it again.
struct BackupFailure {
  std::string message;
  std::uint64_t retry_at = 0;  // Unix ms
  std::uint32_t attempts = 0;  // from 1
};

// The record behind the store's mutex. The members up to last_sync_at form
// the status the hub sees; the rest never leave the engine.
struct BackupRecord {
  bool enabled = false;
  std::string state;
  std::optional<std::string> plan;
  std::uint64_t used_bytes = 0;
  std::uint64_t limit_bytes = 0;
  std::vector<std::string> kinds;
  std::uint64_t max_object_bytes = 0;
  std::uint64_t backed_up = 0;
  std::uint64_t waiting = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> current;
  std::optional<std::string> message;
  std::optional<std::uint64_t> last_sync_at;  // Unix ms
  std::set<std::string> excluded;             // ascending byte order, each once
  std::unordered_map<std::string, std::string> object_ids;  // item id -> cloud object id
  std::unordered_map<std::string, BackupFailure> failures;  // item id -> last failure
};

class BackupStore : public runtime::Guarded<BackupRecord> {
 public:
  using Guarded::Guarded;
};

// The settings of library-sync.json in `engine_dir`; switched off with
// nothing excluded when the file cannot be used.
Settings read_settings(const std::filesystem::path& engine_dir);

// The record start-up begins with: the settings, the status "idle", nothing
// else known yet.
BackupRecord start_record(const Settings& settings);

std::shared_ptr<BackupStore> load_at_start(const std::filesystem::path& engine_dir);

}  // namespace tessivar::library_sync
