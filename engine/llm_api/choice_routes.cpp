/*
 * Stores each app's default model and the expert settings, and tells the other apps about a
 * change. Both writing handlers follow one path: check or convert the body, write through the
 * model state on the blocking pool, answer 400 if the store refuses, and otherwise publish the new
 * value and reply with it. A refused write publishes nothing.
 */
#include "llm_api/llm_api.hpp"

#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "base/utf8.hpp"
#include "llm_api/llm_status.hpp"
#include "records/api/llm.hpp"
#include "road/request_tags.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <utility>

namespace tessivar::llm_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOwnDefaultOnly =
    "An app can only change its own default. Change other apps in Tessivar Hub > Settings > Models.";
constexpr std::string_view kUnknownChoice = "Unknown model choice. Use local:<model>, custom:<id> or tessivar:<id>.";

// The effort goes to the store as sent: it stores the parsed word, so a
// padded word is kept trimmed and " default " keeps none.
asio::awaitable<api::Reply> post_app_default(api::AppState& state, const api::Caller& caller, api::Request& req,
                                             records::api::AppDefaultBody body) {
  std::string own = road::app_id(caller, req.headers);
  std::string target = body.app.value_or(own);
  // An app may name itself in the body or leave the name out; only the hub may name another app.
  if (!api::is_hub(caller) && target != own) co_return api::error(403, "hub_only", kOwnDefaultOnly);

  std::optional<records::Choice> choice;
  std::optional<std::string> effort;
  // A missing or blank choice leaves both values empty, so an effort sent along with it is
  // dropped: "  " with "high" stores neither. A choice that has text but does not parse is refused
  // before the store is touched.
  if (body.choice && !utf8::trim_space(*body.choice).empty()) {
    choice = active_model::parse_choice(utf8::trim_space(*body.choice));
    if (!choice) co_return api::error(400, "invalid_model_choice", kUnknownChoice);
    effort = std::move(body.effort);
  }
  // The lambda may refer to this coroutine's locals because the coroutine stays suspended until
  // the pool is done. What it returns is the refusal text, so no value means stored.
  auto refused = co_await runtime::on_pool(*state.blocking, [&]() -> std::optional<std::string> {
    auto stored = active_model::set_app_default(*state.models, target, choice, effort);
    if (!stored) return std::move(stored).error();
    return std::nullopt;
  });
  if (refused) co_return api::error_owned(400, "invalid_model_choice", std::move(*refused));

  // Built once, after the write, so that the event and the reply show the same status.
  nlohmann::json status = co_await llm_status(state);
  publish_llm_changed(state, status);
  co_return api::json_reply(status);
}

asio::awaitable<api::Reply> get_expert(api::AppState& state, const api::Caller&, api::Request&) {
  co_return api::json_reply(records::expert_value(active_model::expert_settings(*state.models)));
}

asio::awaitable<api::Reply> put_expert(api::AppState& state, const api::Caller&, api::Request&,
                                       records::api::ExpertPatch body) {
  active_model::ExpertPatch patch{
      .choice = std::move(body.choice),
      .effort = std::move(body.effort),
      .enabled = body.enabled,
      .max_calls = body.max_calls,
      .max_credits = body.max_credits,
      .offered = body.offered,
  };
  // The pool hands back only what it can default-construct.
  auto merged = co_await runtime::on_pool(
      *state.blocking, [&] { return std::optional(active_model::patch_expert(*state.models, patch)); });
  // Two layers are unwrapped here: the outer optional is always filled by the lambda, and the
  // inner Result holds either the merged settings or the reason for the refusal.
  if (!*merged) co_return api::error_owned(400, "invalid_expert", std::move(*merged).error());
  nlohmann::json value = records::expert_value(**merged);
  runtime::publish(state.events, "llm.expert", value);
  co_return api::json_reply(value);
}

}  // namespace

void register_choice_routes(api::Router& r) {
  // No hub-only access is set on this route, since whether a call is allowed depends on the app
  // named in its body; post_app_default decides that itself.
  r.post("/engine/v1/llm/app-default", post_app_default);
  r.get("/engine/v1/llm/expert", get_expert);
  r.put("/engine/v1/llm/expert", put_expert);
}

}  // namespace tessivar::llm_api
