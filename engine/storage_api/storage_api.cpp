/*
 * Serves the storage report and starts the move of the data folders. A move request is checked,
 * claims the move flag, is planned and stops the runtimes, in that order, before a background task
 * takes over. The reply only says that the move started; its progress and end come as
 * `storage.move` events.
 */
#include "storage_api/storage_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "records/api/storage.hpp"
#include "runtime/runtime.hpp"
#include "storage/moving.hpp"
#include "storage_api/move.hpp"
#include "storage_api/report.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace tessivar::storage_api {

namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Reply;

asio::awaitable<Reply> get_storage(AppState& state, api::Request&) {
  co_return api::json_reply(
      co_await runtime::on_pool(*state.blocking, [&state] { return storage_report(*state.data_move); }));
}

asio::awaitable<Reply> move_storage(AppState& state, const api::Caller&, api::Request&, records::api::MoveBody body) {
  // A missing or blank root is no error: it asks for the default folder.
  std::optional<Path> root = new_root(body.root);
  if (auto refused = co_await runtime::on_pool(*state.blocking, [&] { return check_new_root(root); })) {
    co_return *refused;
  }
  if (busy(state)) co_return api::error(409, "busy", kBusyMessage);
  if (const auto& seam = move_seams().before_flag) seam();
  // From here on an early return destroys the claim with the coroutine, which frees the flag for
  // the next request.
  std::optional<storage::MoveState::Claim> flag = state.data_move->claim();
  if (!flag) co_return api::error(409, "moving", "A move is already running.");
  // Again with the flag set: an install or a lease that began since the
  // first look would write into folders about to move. Those that begin
  // from now on see the flag.
  if (busy(state)) co_return api::error(409, "busy", kBusyMessage);

  auto plan = co_await runtime::on_pool(*state.blocking, [&] { return plan_move(root); });
  // The client left while the plan ran: nobody waits for this move.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return api::empty_reply(499);
  }
  if (!plan) co_return std::move(plan).error();

  // Only an accepted plan gets here, so a refused move leaves the runtimes up. They must have
  // stopped before the task starts to rename their folders.
  co_await runtime::on_pool(*state.blocking, [&] { stop_runtimes(state); });
  std::uint64_t total = plan->total;
  // The claim passes to the task, so the flag stays set after this handler has answered, until
  // `run_move` releases it.
  MoveTask task{.job = runtime::ActivityGuard(state.lifecycle, runtime::ActivityGuard::Kind::Job),
                .state = state.shared_from_this(),
                .flag = std::move(*flag),
                .plan = std::move(plan->moves),
                .root = std::move(root),
                .total = total};
  runtime::spawn(co_await asio::this_coro::executor, run_move(std::move(task)), "storage move");
  co_return api::json_reply({{"bytes", total}, {"started", true}});
}

}  // namespace

void register_routes(api::Router& r) {
  r.get("/engine/v1/storage", get_storage);
  // `cancel_on_disconnect` is what lets the handler notice, after planning, that the client has
  // left.
  r.post("/engine/v1/storage/move", move_storage).cancel_on_disconnect().access(api::hub_only());
}

}  // namespace tessivar::storage_api
