// records/api/library_sync: the backup's settings file library-sync.json in
// the engine folder (the user's switch and the library items kept out of
// it), and the backup status the hub sees.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessivar::records::api {

struct LibrarySyncSettings {
  bool enabled = false;
  std::set<std::string> excluded;  // library item ids, ascending byte order, each once
};
constexpr auto json_shape(const LibrarySyncSettings*) {
  using T = LibrarySyncSettings;
  return json::record<T>("Settings", json::field("enabled", &T::enabled),
                         json::field("excluded", &T::excluded, json::has_default));
}

// Every key always present, absent values null.
struct BackupStatus {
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
};
constexpr auto json_shape(const BackupStatus*) {
  using T = BackupStatus;
  return json::record<T>("BackupStatus", json::field("enabled", &T::enabled), json::field("state", &T::state),
                         json::field("plan", &T::plan), json::field("usedBytes", &T::used_bytes),
                         json::field("limitBytes", &T::limit_bytes), json::field("kinds", &T::kinds),
                         json::field("maxObjectBytes", &T::max_object_bytes), json::field("backedUp", &T::backed_up),
                         json::field("waiting", &T::waiting), json::field("failed", &T::failed),
                         json::field("current", &T::current), json::field("message", &T::message),
                         json::field("lastSyncAt", &T::last_sync_at));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::LibrarySyncSettings);
TESSIVAR_JSON_DECLARE(tessivar::records::api::BackupStatus);
