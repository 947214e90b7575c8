/*
 * Client leases are taken, kept alive and ended here. The ticket from road::take_gpu goes into
 * state.gpu_leases together with an activity job, under the ticket's id, and later beats and
 * releases find it by that id. Dropping the entry ends the lease, which is why the release route
 * only removes it. The queue in state.gpu and the lease map are separate states: a beat needs both
 * to know the lease, and gpu_reclaim_task removes from the map what the queue has taken back.
 */
#include "gpu_api/gpu_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "gpu_api/leases.hpp"
#include "gpu_api/status.hpp"
#include "ollama/ollama.hpp"
#include "records/api/gpu.hpp"
#include "road/gpu_switch.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>

namespace tessivar::gpu_api {

namespace asio = boost::asio;
using records::api::LeaseBody;

namespace {

constexpr std::string_view kNoLease = "This lease is not active (released or reclaimed).";

// The default when the request names no priority: an llm lease is Interactive. Background is never
// a default and has to be asked for. The last return covers a value outside the enum.
gpu::GpuPriority priority_of_kind(gpu::GpuKind kind) {
  switch (kind) {
    case gpu::GpuKind::Llm: return gpu::GpuPriority::Interactive;
    case gpu::GpuKind::Image: return gpu::GpuPriority::Image;
    case gpu::GpuKind::Video: return gpu::GpuPriority::Video;
  }
  return gpu::GpuPriority::Interactive;
}

// Lease ids reach every app in "gpu" events, so only the app that took a
// lease, or the hub, may beat or end it.
GpuLeases::Allowed owned_by(const api::Caller& caller) {
  // The app's name is copied into the closure, so the check does not depend on how long `caller`
  // lives.
  return [app = caller.app](const HeldLease& held) { return app == "hub" || held.app == app; };
}

nlohmann::json kind_value(std::optional<gpu::GpuKind> kind) {
  return kind ? nlohmann::json(std::string(gpu::kind_name(*kind))) : nlohmann::json(nullptr);
}

// Answers once the lease is granted and the GPU cleared for it; a client
// that leaves meanwhile drops the ticket, which records "cancelled".
asio::awaitable<api::Reply> post_gpu_lease(api::AppState& state, const api::Caller& caller, api::Request&,
                                           LeaseBody body) {
  // Kind and priority are both checked before the wait, so a malformed request never enters the
  // queue.
  auto kind = gpu::parse_kind(body.kind);
  if (!kind) co_return api::error(400, "invalid_kind", "kind must be llm, image or video.");
  gpu::GpuPriority priority = priority_of_kind(*kind);
  if (body.priority) {
    auto asked = gpu::parse_priority(*body.priority);
    if (!asked)
      co_return api::error(400, "invalid_priority", "priority must be interactive, image, video or background.");
    priority = *asked;
  }
  auto taken = co_await road::take_gpu(
      state,
      {.kind = *kind, .priority = priority, .app = caller.app, .label = body.label.value_or(""), .needs_beat = true});
  if (!taken) co_return std::move(taken).error();
  std::optional<gpu::GpuKind> switched = taken->switched_from;
  gpu::GpuTicket ticket = std::move(taken->lease);
  runtime::ActivityGuard job(state.lifecycle, runtime::ActivityGuard::Kind::Job);
  // Read before the ticket moves into the map, since the reply needs the id afterwards.
  std::string id = ticket.id();
  // The entry must exist before the reply leaves, as the client may beat as soon as it knows the
  // id.
  state.gpu_leases->insert(id, HeldLease{caller.app, std::move(job), std::move(ticket)});
  co_return api::json_reply(
      {{"id", id}, {"kind", std::string(gpu::kind_name(*kind))}, {"switchedFrom", kind_value(switched)}});
}

asio::awaitable<api::Reply> post_gpu_lease_beat(api::AppState& state, const api::Caller& caller, api::Request& req) {
  std::string_view id = req.param("id");
  // Ownership is tested first, so another app's beat stops at `holds` and does not reach the
  // queue. A foreign lease and an unknown one get the same answer.
  if (!state.gpu_leases->holds(id, owned_by(caller)) || !gpu::heartbeat(state.gpu, id)) {
    co_return api::error(404, "no_lease", kNoLease);
  }
  co_return api::json_reply({{"ok", true}});
}

asio::awaitable<api::Reply> delete_gpu_lease(api::AppState& state, const api::Caller& caller, api::Request& req) {
  // An unknown, already ended or foreign lease gives "released": false rather than an error, so a
  // repeated release does no harm.
  bool released = state.gpu_leases->remove(req.param("id"), owned_by(caller));
  co_return api::json_reply({{"released", released}});
}

// Frees the GPU of the runtime's models; waiting leases do not count, and
// the image runtime is left alone.
asio::awaitable<api::Reply> post_gpu_free(api::AppState& state, const api::Caller&, api::Request&) {
  // Asked before anything is unloaded: a refusal leaves the loaded models where they are.
  if (!gpu::clear_if_idle(state.gpu)) {
    co_return api::error(409, "gpu_busy", "The GPU is working right now. Try again when it is done.");
  }
  if (ollama::is_installed()) {
    auto unloaded = co_await ollama::unload_all();
    if (!unloaded) co_return api::error_owned(400, "unload_failed", std::move(unloaded).error());
  }
  // Published also when no runtime is installed and nothing had to be unloaded.
  runtime::publish(state.events, "model.unloaded", {{"name", "*"}});
  co_return api::json_reply({{"free", true}});
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> gpu_reclaim_task(std::shared_ptr<api::AppState> state, ReclaimTiming timing) {
  for (;;) {
    // The wait comes first, so the first pass runs one interval after the start. With the
    // defaults, a lease that falls silent is taken back after 60 seconds, plus up to about 5 until
    // the next pass.
    co_await sleep_for(timing.every);
    for (const auto& id : gpu::reclaim(state->gpu, timing.limit)) {
      state->gpu_leases->remove(id);  // the queue has finished it already
      runtime::publish(state->events, "gpu.reclaimed", {{"id", id}});
    }
  }
}

void register_routes(api::Router& r) {
  // The marked routes wait for something only the client wants. The free route waits too but is
  // unmarked, so a client that leaves does not cancel an unload this way.
  r.post("/engine/v1/gpu/lease", post_gpu_lease).cancel_on_disconnect();
  r.post("/engine/v1/gpu/lease/{id}/beat", post_gpu_lease_beat);
  r.del("/engine/v1/gpu/lease/{id}", delete_gpu_lease);
  r.post("/engine/v1/gpu/free", post_gpu_free);
  r.get("/engine/v1/gpu", get_gpu).cancel_on_disconnect();
  r.get("/engine/v1/hardware", get_hardware).cancel_on_disconnect();
}

}  // namespace tessivar::gpu_api
