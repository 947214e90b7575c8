/*
 * Answers the sessions route with the live LLM sessions, each turned into JSON.
 */
#include "llm_api/llm_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "json/record.hpp"
#include "road/sessions.hpp"

namespace tessivar::llm_api {

namespace asio = boost::asio;

namespace {

asio::awaitable<api::Reply> get_sessions(api::AppState& state, const api::Caller&, api::Request&) {
  // Starts as an array, not as null, so that a moment without live sessions still gives "sessions"
  // as an empty list.
  nlohmann::json list = nlohmann::json::array();
  for (const road::LlmSession& s : state.llm_sessions->live()) list.push_back(json::to_value(s));
  co_return api::json_reply({{"sessions", std::move(list)}});
}

}  // namespace

void register_session_routes(api::Router& r) { r.get("/engine/v1/llm/sessions", get_sessions); }

}  // namespace tessivar::llm_api
