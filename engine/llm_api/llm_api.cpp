#include "llm_api/llm_api.hpp"

#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "llm_api/access.hpp"
#include "llm_api/llm_status.hpp"
#include "llm_api/settings_route.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

namespace tessivar::llm_api {

namespace asio = boost::asio;

namespace {

// The reply shows the access as stored before this request, so the status
// is built before the re-check starts (else a quick re-check could land
// first); what the re-check finds reaches the apps as "llm.changed".
asio::awaitable<api::Reply> get_llm(api::AppState& state, const api::Caller&, api::Request&) {
  nlohmann::json status = co_await llm_status(state);
  runtime::spawn(co_await asio::this_coro::executor, recheck_custom_access(state.shared_from_this()),
                 "custom access re-check");
  co_return api::json_reply(status);
}

}  // namespace

asio::awaitable<void> recheck_custom_access(std::shared_ptr<api::AppState> state) {
  auto before = active_model::custom_access_status(*state->models);
  co_await refresh_custom_access(*state, false);
  auto after = active_model::custom_access_status(*state->models);
  // Only the status text counts: new approved origins alone announce nothing.
  if (before == after) co_return;
  publish_llm_changed(*state, co_await llm_status(*state));
}

void register_routes(api::Router& r) {
  r.get("/engine/v1/llm", get_llm);
  register_session_routes(r);
  register_access_routes(r);
  register_choice_routes(r);
  register_model_routes(r);
  register_settings_route(r);
  register_custom_routes(r);
  register_account_copy_routes(r);
  register_model_list_route(r);
}

}  // namespace tessivar::llm_api
