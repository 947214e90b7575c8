/*
 * Turns the backup record into the compact settings text on disk, the status event and the status
 * reply. Event and reply both go through status_of, so they carry the same members. Functions
 * given a record rely on the caller for locking, while those given the AppState take the store's
 * lock themselves.
 */
#include "library_sync/settings.hpp"

#include "api/app_state.hpp"
#include "api/http/message.hpp"
#include "files/state_file.hpp"
#include "runtime/events.hpp"

#include <utility>

namespace tessivar::library_sync {

std::string settings_text(const BackupRecord& record) {
  return json::write_compact(Settings{record.enabled, record.excluded});
}

Status<std::string> save_settings(BackupRecord& record) {
  if (!record.settings_file) return Err(std::string("The backup settings have no file."));
  return record.settings_file->save(settings_text(record));
}

std::optional<std::string> backup_key(api::AppState& state, std::string_view item) {
  return state.library_sync->with([&](const BackupRecord& r) -> std::optional<std::string> {
    auto it = r.object_ids.find(std::string(item));
    if (it == r.object_ids.end()) return std::nullopt;
    return it->second;
  });
}

// Converting to the base type copies the status members alone, so object ids, failures and the
// file handle stay inside the engine.
records::api::BackupStatus status_of(const BackupRecord& r) { return r; }

void publish_status(api::AppState& state) {
  records::api::BackupStatus status = state.library_sync->with([](const BackupRecord& r) { return status_of(r); });
  runtime::publish(state.events, "library.sync", json::to_value(status));
}

namespace {

void set_condition(api::AppState& state, const char* condition, std::string message) {
  // State and message change under one lock, so no reader sees one without the other. Publishing
  // waits until the lock is released because publish_status takes it again.
  state.library_sync->with([&](BackupRecord& r) {
    r.state = condition;
    r.message = std::move(message);
  });
  publish_status(state);
}

}  // namespace

void set_unavailable(api::AppState& state) { set_condition(state, "unavailable", std::string(kUnavailableText)); }

void set_error(api::AppState& state, std::uint16_t status) {
  set_condition(state, "error", "Cloud backup failed (HTTP " + std::to_string(status) + ").");
}

api::Reply status_reply(const BackupRecord& record) {
  return api::json_text_reply(200, json::write_compact(status_of(record)));
}

}  // namespace tessivar::library_sync
