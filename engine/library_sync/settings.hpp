// library_sync/settings: the small operations on the backup's record
// outside a pass: writing library-sync.json, looking up an item's cloud
// copy, the status as reply and as the "library.sync" event, and the two
// service conditions the pass reports.
#pragma once

#include "api/fwd.hpp"
#include "base/result.hpp"
#include "library_sync/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::library_sync {

inline constexpr std::string_view kUnavailableText = "Cloud backup is not available right now.";

// Writes library-sync.json from `record`'s switch and exclusions,
// compact, in one atomic replacement. The caller holds the store's lock and
// passes the locked record. The error is the system's text; the record is
// unchanged either way.
Status<std::string> save_settings(BackupRecord& record);

// The bytes save_settings writes.
std::string settings_text(const BackupRecord& record);

// The cloud object id of a library item, or none. Takes the lock.
std::optional<std::string> backup_key(api::AppState& state, std::string_view item);

records::api::BackupStatus status_of(const BackupRecord& record);

// Publishes the status as "library.sync". Takes the lock itself: never call
// it with the lock held.
void publish_status(api::AppState& state);

// State "unavailable" or "error" with its message; then publishes.
void set_unavailable(api::AppState& state);
void set_error(api::AppState& state, std::uint16_t status);

// 200 with the status of `record` (a copy taken under the lock), keys in
// declaration order.
api::Reply status_reply(const BackupRecord& record);

}  // namespace tessivar::library_sync
