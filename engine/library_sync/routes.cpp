#include "library_sync/routes.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "library_sync/service.hpp"
#include "library_sync/settings.hpp"
#include "library_sync/state.hpp"
#include "records/api/common.hpp"
#include "records/api/library.hpp"
#include "runtime/events.hpp"
#include "runtime/notify.hpp"

#include <string>
#include <utility>

namespace tessivar::library_sync {

namespace {

using boost::asio::awaitable;
using Handled = awaitable<api::Reply>;
using records::api::ItemBody;
using records::api::NowBody;

constexpr api::AccessRule kHubOnly = api::hub_only("Manage cloud backup in Tessivar Hub > Library.");

// The reply's copy is taken after the route's events, so it shows at least
// what they announced.
api::Reply current_status(api::AppState& state) { return status_reply(state.library_sync->copy()); }

void clear_failures(BackupRecord& r) {
  r.failures.clear();
  r.failed = 0;
}

// A delete the service could not be asked for: 502 "delete_failed" with the
// failure's text; signed out, the sentence the backup's status shows rather
// than the service client's bare failure word.
api::ErrorReply delete_failure(std::string text) {
  if (text == kSignedOut) return api::error(502, "delete_failed", kSignedOutText);
  return api::error_owned(502, "delete_failed", std::move(text));
}

void announce_item(api::AppState& state, const std::string& item) {
  runtime::publish(state.events, "library.changed", nlohmann::json{{"id", item}});
}

Handled get_status(api::AppState& state, const api::Caller&, api::Request&) { co_return current_status(state); }

Handled set_enabled(api::AppState& state, const api::Caller&, api::Request&, records::api::EnabledBody body) {
  auto saved = state.library_sync->with([&](BackupRecord& r) {
    r.enabled = body.enabled;
    clear_failures(r);
    if (!body.enabled) {
      r.state = "idle";
      r.current.reset();
      r.message.reset();
    }
    return save_settings(r);
  });
  // The change stays in memory: the next save writes it.
  if (!saved) co_return api::error_owned(500, "save_failed", std::move(saved).error());
  publish_status(state);
  state.library_sync->wake().notify_one();
  co_return current_status(state);
}

// Failure records are not part of the settings file, so nothing is saved.
Handled sync_now(api::AppState& state, const api::Caller&, api::Request&, std::optional<NowBody> body) {
  std::optional<std::string> item = body ? std::move(body->item) : std::nullopt;
  state.library_sync->with([&](BackupRecord& r) {
    if (item) {
      r.failures.erase(*item);
    } else {
      r.failures.clear();
    }
    r.failed = r.failures.size();
  });
  publish_status(state);
  state.library_sync->wake().notify_one();
  co_return current_status(state);
}

// A failed save is not reported: memory holds the change until the next one.
Handled include_item(api::AppState& state, const api::Caller&, api::Request&, ItemBody body) {
  state.library_sync->with([&](BackupRecord& r) {
    r.excluded.erase(body.item);
    (void)save_settings(r);
  });
  publish_status(state);
  state.library_sync->wake().notify_one();
  announce_item(state, body.item);
  co_return current_status(state);
}

Handled remove_item(api::AppState& state, const api::Caller&, api::Request&, ItemBody body) {
  auto object_id = backup_key(state, body.item);
  if (!object_id) co_return api::error(404, "not_backed_up", "This item is not in your cloud backup.");
  auto path = object_path(*object_id);
  if (!path) co_return api::error(502, "delete_failed", "The cloud copy has an id that cannot be sent.");
  auto answer = co_await service_request(state, "DELETE", *path, std::nullopt);
  if (!answer) co_return delete_failure(std::move(answer).error());
  if (answer->status != 200 && answer->status != 404)
    co_return api::error_owned(502, "delete_failed",
                               "Could not delete the cloud copy (HTTP " + std::to_string(answer->status) + ").");

  state.library_sync->with([&](BackupRecord& r) {
    // A pass may have dropped the entry meanwhile and recounted: only a
    // removal here lowers the count.
    if (r.object_ids.erase(body.item) > 0 && r.backed_up > 0) --r.backed_up;
    // Kept out, so later passes do not upload it again.
    r.excluded.insert(body.item);
    (void)save_settings(r);
  });
  co_await refresh_usage(state);
  state.library_sync->wake().notify_one();
  announce_item(state, body.item);
  co_return current_status(state);
}

Handled clear_cloud(api::AppState& state, const api::Caller&, api::Request&) {
  // Off and saved before the service is asked, whatever it answers.
  state.library_sync->with([](BackupRecord& r) {
    r.enabled = false;
    (void)save_settings(r);
  });
  auto answer = co_await service_request(state, "DELETE", std::string(kStoragePrefix) + "/objects", std::nullopt);
  if (!answer) co_return delete_failure(std::move(answer).error());
  if (answer->status != 200)
    co_return api::error_owned(502, "delete_failed",
                               "Could not delete the cloud copies (HTTP " + std::to_string(answer->status) + ").");

  state.library_sync->with([](BackupRecord& r) {
    r.object_ids.clear();
    r.excluded.clear();
    clear_failures(r);
    r.used_bytes = r.backed_up = r.waiting = 0;
    r.current.reset();
    r.message.reset();
    r.state = "idle";
    (void)save_settings(r);
  });
  publish_status(state);
  runtime::publish(state.events, "library.changed", nlohmann::json::object());
  co_return current_status(state);
}

}  // namespace

void register_routes(api::Router& r) {
  r.get("/engine/v1/library/sync", get_status);
  r.post("/engine/v1/library/sync", set_enabled).access(kHubOnly);
  r.post("/engine/v1/library/sync/now", sync_now).access(kHubOnly);
  r.post("/engine/v1/library/sync/include", include_item).access(kHubOnly);
  r.post("/engine/v1/library/sync/remove", remove_item).access(kHubOnly);
  r.post("/engine/v1/library/sync/clear", clear_cloud).access(kHubOnly);
}

}  // namespace tessivar::library_sync
