/*
 * Answers the HTTP requests about the phone link: reading its status, switching it, deciding a
 * pairing request and removing a phone. The handlers that change something hand the operation to
 * the blocking pool, wait for it, and only then build a fresh status, so the reply shows the state
 * after the change. A failed save becomes a 500 reply instead of a status.
 */
#include "phone_link/routes.hpp"

#include "account/account.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "phone_link/pairing.hpp"
#include "phone_link/status.hpp"
#include "records/api/common.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>
#include <utility>

namespace tessivar::phone_link {

namespace {

using boost::asio::awaitable;
using Handled = awaitable<api::Reply>;
using records::api::DecideBody;
using records::api::EnabledBody;

// Built after the operation and its events, for the account signed in now.
api::Reply status_reply(api::AppState& state, const std::optional<std::string>& sub) {
  return api::json_text_reply(200, status_text(status_view(state, sub)));
}
api::Reply status_reply(api::AppState& state) { return status_reply(state, account::user_sub(*state.account)); }

// The change stays in memory and is not announced: the next save writes it.
api::Reply save_failed(std::string text) { return api::error_owned(500, "save_failed", std::move(text)); }

Handled get_status(api::AppState& state, const api::Caller&, api::Request&) { co_return status_reply(state); }

// The operations save phone.json: the pool does the writing.
Handled set_enabled(api::AppState& state, const api::Caller&, api::Request&, EnabledBody body) {
  // The lambda borrows `state` and `body` by reference, which holds because the co_await keeps
  // this coroutine's frame suspended until the result is back.
  auto saved = co_await runtime::on_pool(*state.blocking, [&] { return switch_link(state, body.enabled); });
  if (!saved) co_return save_failed(std::move(saved).error());
  co_return status_reply(state);
}

Handled decide_request(api::AppState& state, const api::Caller&, api::Request& req, DecideBody body) {
  std::string id(req.param("id"));
  auto decided = co_await runtime::on_pool(*state.blocking, [&] { return apply_decision(state, id, body.allow); });
  // Expiry is tested first because it alone gets a 410; each other fault is answered as a failed
  // save with its text.
  if (!decided && decided.error().fault == DecisionFault::kExpired)
    co_return api::error(410, "request_expired", "This request has expired. Ask the phone to try again.");
  if (!decided) co_return save_failed(std::move(decided).error().text);
  co_return status_reply(state);
}

Handled forget_device(api::AppState& state, const api::Caller&, api::Request& req) {
  // Read once, before the pool wait: the removal and the reply then concern the same account even
  // if the user changes meanwhile.
  std::optional<std::string> sub = account::user_sub(*state.account);
  if (!sub) co_return api::error(409, "signed_out", "Sign in first.");
  std::string id(req.param("id"));
  auto removed = co_await runtime::on_pool(*state.blocking, [&] { return remove_device(state, *sub, id); });
  if (!removed) co_return save_failed(std::move(removed).error());
  co_return status_reply(state, sub);
}

}  // namespace

void register_routes(api::Router& r) {
  r.get("/engine/v1/phone", get_status);
  r.post("/engine/v1/phone/enabled", set_enabled).access(api::hub_only());
  r.post("/engine/v1/phone/requests/{id}", decide_request).access(api::hub_only());
  r.del("/engine/v1/phone/devices/{id}", forget_device).access(api::hub_only());
}

}  // namespace tessivar::phone_link
