/*
 * Serves the library over HTTP: listing with filters and paging, reading one item, registering a
 * file and deleting an item. Searches and lookups run on the blocking pool, and item_value shapes
 * the items that go into replies. Registering and deleting publish "library.changed" once the
 * library has accepted the change. A delete first clears the item's backup record and tries to
 * remove its remote copy, then removes the item itself.
 */
#include "handoffs/routes.hpp"

#include "api/app_state.hpp"
#include "api/http/readers.hpp"
#include "api/http/router.hpp"
#include "files/log.hpp"
#include "handoffs/item_json.hpp"
#include "handoffs/media.hpp"
#include "library/operations.hpp"
#include "library_sync/service.hpp"
#include "library_sync/settings.hpp"
#include "library_sync/state.hpp"
#include "records/api/library.hpp"
#include "records/library.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::handoffs {

namespace {

using boost::asio::awaitable;
using Handled = awaitable<api::Reply>;

// A larger limit is lowered to this, not refused, so a caller may get fewer items than it asked
// for.
constexpr std::uint64_t kMaxPage = 1000;
constexpr std::uint64_t kDefaultPage = 200;
constexpr const char* kNotInLibrary = "This item is not in the library.";

// The search returns every match and the page is cut from it afterwards, so total counts the
// matches and not the items sent. A limit of 0 gives an empty page with the true total.
Handled list_library(api::AppState& state, const api::Caller&, api::Request& req) {
  auto query = api::read_query(req, {"q", "app", "kind", "limit", "offset"});
  if (!query) co_return std::move(query).error();
  std::optional<library::ItemKind> kind;
  if (const auto& given = query->get("kind")) {
    auto read = records::read_item_kind(*given);
    if (!read) co_return api::query_refusal("kind: " + std::move(read).error());
    kind = *read;
  }
  std::uint64_t limit = kDefaultPage;
  std::uint64_t offset = 0;
  if (const auto& given = query->get("limit")) {
    auto read = api::query_count("limit", *given);
    if (!read) co_return std::move(read).error();
    limit = std::min(*read, kMaxPage);
  }
  if (const auto& given = query->get("offset")) {
    auto read = api::query_count("offset", *given);
    if (!read) co_return std::move(read).error();
    offset = *read;
  }
  library::Items found;
  try {
    // The job holds its own copies of the library handle and the filters, so it borrows nothing
    // from this request.
    found = co_await runtime::on_pool(*state.blocking,
                                      [library = state.library, kind, app = query->get("app"), text = query->get("q")] {
                                        return library::search_items(*library, kind, app, text);
                                      });
  } catch (const std::exception& e) {
    main::log(std::string("library listing failed: ") + e.what());
    // A failed search is answered as an empty listing with a total of 0; only the log tells it
    // from a search without matches.
    found = {};
  }
  nlohmann::json items = nlohmann::json::array();
  std::uint64_t total = found.size();
  if (limit > 0 && offset < total) {
    // The test above keeps total - offset from wrapping, and taking the smaller value first keeps
    // the sum from overflowing. With total 450, offset 400 and limit 200, end is 400 + min(200,
    // 50) = 450.
    std::uint64_t end = offset + std::min(limit, total - offset);
    for (std::uint64_t i = offset; i < end; ++i) items.push_back(item_value(state, found[i]));
  }
  co_return api::json_reply({{"items", std::move(items)}, {"total", total}});
}

Handled get_item(api::AppState& state, const api::Caller&, api::Request& req) {
  // The pool job refers to this string, so it must live in the coroutine until the await is over.
  std::string id(req.param("id"));
  std::optional<library::LibraryItem> item;
  try {
    item = co_await runtime::on_pool(*state.blocking,
                                     [library = state.library, &id] { return library::find_item(*library, id); });
  } catch (const std::exception&) { item.reset(); }
  // A lookup that threw also ends here, so the caller sees the same 404 as for an unknown id.
  if (!item) co_return api::error(404, "not_found", kNotInLibrary);
  co_return api::json_reply(item_value(state, *item));
}

// The owning app is taken from the caller, not from the body, so the body cannot name another one.
// A refusal returns the library's own text with 400 and publishes nothing.
Handled register_item(api::AppState& state, const api::Caller& caller, api::Request&, records::api::RegisterBody body) {
  auto item = library::register_file(*state.library, body.title, body.path, caller.app, std::move(body.preview_path),
                                     std::move(body.meta));
  if (!item) co_return api::error_owned(400, "invalid_item", std::move(item).error());
  runtime::publish(state.events, "library.changed", nlohmann::json{{"id", item->id}});
  co_return api::json_reply(item_value(state, *item));
}

// The backup's copy goes first, so an item never outlives its bookkeeping;
// what is cleared stays cleared even when the library delete fails.
awaitable<void> drop_backup_copy(api::AppState& state, const std::string& id) {
  // This part is local and happens whether or not the service can be reached. The failed count is
  // taken anew from the map so the two agree, and settings are written only when an exclusion was
  // really removed.
  state.library_sync->with([&](library_sync::BackupRecord& r) {
    r.failures.erase(id);
    r.failed = r.failures.size();
    if (r.excluded.erase(id) > 0) (void)library_sync::save_settings(r);
  });
  auto object_id = library_sync::backup_key(state, id);
  // Without a key or a path there is nothing to ask the service for, and object_ids keeps its
  // entry.
  if (!object_id) co_return;
  auto path = library_sync::object_path(*object_id);
  if (!path) co_return;
  auto answer = co_await library_sync::service_request(state, "DELETE", *path, std::nullopt);
  if (!answer) co_return;  // signed out or unreachable: the copy is still there
  state.library_sync->with([&](library_sync::BackupRecord& r) {
    // The count drops only when the id was still recorded and never below zero, so a second delete
    // of the same id does not lower it again.
    if (r.object_ids.erase(id) > 0 && r.backed_up > 0) --r.backed_up;
  });
  library_sync::publish_status(state);
  co_await library_sync::refresh_usage(state);
}

// drop_backup_copy reports no result, so the library delete is tried however the remote delete
// went. If the library refuses, the reply is a 404 and no event is published.
Handled delete_library_item(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string id(req.param("id"));
  co_await drop_backup_copy(state, id);
  auto deleted = library::delete_item(*state.library, id);
  if (!deleted) co_return api::error_owned(404, "delete_failed", std::move(deleted).error());
  runtime::publish(state.events, "library.changed", nlohmann::json{{"deleted", true}, {"id", id}});
  co_return api::json_reply({{"deleted", true}});
}

}  // namespace

void register_routes(api::Router& r) {
  r.get("/engine/v1/library", list_library);
  r.post("/engine/v1/library", register_item);
  r.get("/engine/v1/library/{id}", get_item);
  r.del("/engine/v1/library/{id}", delete_library_item);
  register_media_route(r);
  register_handoff_routes(r);
  register_answer_routes(r);
}

}  // namespace tessivar::handoffs
