/*
 * Serves the pack routes by translating between HTTP and the pack manager: each handler asks the
 * manager, then shapes its answer or its failure into a reply. Install and resume share one path
 * that answers as soon as the install has started and leaves a detached watcher holding the
 * lifecycle guard. The legacy routes take a fresh listing, filter and order it, and for a removal
 * pass the resulting ids on as one run.
 */
#include "packs_api/packs_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "json/value.hpp"
#include "packs/listing.hpp"
#include "packs/manager.hpp"
#include "packs_api/legacy.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessivar::packs_api {

namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;

constexpr const char* kRetiredMessage =
    "Image and video packs were retired. Pallex makes images and videos with cloud models now.";

asio::awaitable<Reply> list(AppState& state, Request&) {
  auto list = co_await packs::list_packs(*state.packs);
  records::api::PackListing listing{.backend = std::nullopt,
                                    .vram_bytes = list.vram_bytes,
                                    .ram_bytes = list.ram_bytes,
                                    .free_bytes = list.free_bytes,
                                    .legacy_app_running = list.legacy_app_running,
                                    .packs = {}};
  // An empty backend name stays absent in the reply and is not written as an empty string.
  if (!list.backend.empty()) listing.backend = std::move(list.backend);
  for (auto& view : list.packs) {
    // Packs of other kinds are left out here; those still present show up in the legacy listing.
    if (view.kind == "tool") listing.packs.push_back(std::move(view));
  }
  co_return api::json_text_reply(200, json::write_compact(listing));
}

// The install and the resume: the retired kinds first, then the start.
asio::awaitable<Reply> start_install(AppState& state, std::string id, std::optional<records::api::InstallBody> body) {
  // The kind is looked up before anything starts, so a retired pack gets 410 and no install. An id
  // that is not in the listing passes this loop and is left to the manager to judge.
  auto listing = co_await packs::list_packs(*state.packs);
  for (const auto& view : listing.packs) {
    if (view.id == id && view.kind != "tool") co_return api::error(410, "pack_retired", kRetiredMessage);
  }
  // A resume, or an install without a body, goes on with the default variant and license answer of
  // a fresh InstallBody.
  records::api::InstallBody given = body.value_or(records::api::InstallBody{});
  auto started = co_await packs::PackManager::install(state.packs, id, std::move(given.variant), given.accept_license);
  if (!started) co_return api::error_reply(started.error());
  // The guard moves into the watcher, so the job outlives this request: the 202 goes out while the
  // install is still running.
  runtime::ActivityGuard job(state.lifecycle, runtime::ActivityGuard::Kind::Job);
  runtime::spawn(co_await asio::this_coro::executor, watch_install(std::move(job), std::move(*started)),
                 "pack install watch");
  co_return api::json_reply({{"id", id}}, 202);
}

asio::awaitable<Reply> install(AppState& state, const Caller&, Request& req,
                               std::optional<records::api::InstallBody> body) {
  co_return co_await start_install(state, std::string(req.param("id")), std::move(body));
}

asio::awaitable<Reply> resume(AppState& state, Request& req) {
  co_return co_await start_install(state, std::string(req.param("id")), std::nullopt);
}

asio::awaitable<Reply> pause(AppState& state, Request& req) {
  auto paused = packs::pause_install(*state.packs, req.param("id"));
  if (!paused) co_return api::error_owned(404, "not_installing", std::move(paused).error());
  co_return api::json_reply({{"paused", true}});
}

asio::awaitable<Reply> remove(AppState& state, Request& req) {
  auto removed = co_await packs::remove_pack(*state.packs, std::string(req.param("id")));
  // Whatever the reason, a failed removal answers 409; the error's own code tells the cases apart.
  if (!removed) co_return api::error_owned(409, removed.error().code, std::move(removed).error().message);
  co_return api::json_reply({{"removed", *removed}});
}

asio::awaitable<Reply> legacy_packs(AppState& state, Request&) {
  auto list = co_await packs::list_packs(*state.packs);
  co_return api::json_reply(legacy_value(present_packs(list.packs)));
}

// The ids are fixed before the first removal; what the removals change on
// the way does not alter the run.
asio::awaitable<Reply> remove_legacy_packs(AppState& state, Request&) {
  auto list = co_await packs::list_packs(*state.packs);
  std::vector<std::string> ids;
  // The ids are copied out as strings in removal order, so the run does not depend on the pointers
  // into `list`. The same vector later pairs each outcome with its id by position.
  for (const auto* p : present_packs(list.packs)) ids.push_back(p->id);
  auto outcomes = co_await packs::remove_packs(*state.packs, ids);
  // One event stands for the whole run, and it is sent even when some removals failed; the reply
  // carries the details.
  runtime::publish(state.events, "pack.removed", nlohmann::json{{"id", "legacy"}});
  co_return api::json_reply(removal_value(ids, outcomes));
}

}  // namespace

std::string status_value(const records::api::PackStatus& status) { return json::write_compact(status); }

// Both arguments are taken by value because the coroutine runs on after the handler that spawned
// it has returned, so its frame must own them.
asio::awaitable<void> watch_install(runtime::ActivityGuard job, packs::InstallHandle install) {
  (void)co_await install.ended->wait();
  // `job` goes here: the end of the install counts as activity.
}

void register_routes(api::Router& r) {
  r.get("/engine/v1/packs", list);
  r.get("/engine/v1/packs/legacy", legacy_packs);
  r.post("/engine/v1/packs/legacy/remove", remove_legacy_packs);
  r.post("/engine/v1/packs/{id}/install", install);
  r.post("/engine/v1/packs/{id}/resume", resume);
  r.post("/engine/v1/packs/{id}/pause", pause);
  r.del("/engine/v1/packs/{id}", remove);
}

}  // namespace tessivar::packs_api
