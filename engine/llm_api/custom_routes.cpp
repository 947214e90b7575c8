#include "llm_api/llm_api.hpp"

#include "active_model/address.hpp"
#include "active_model/endpoints.hpp"
#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "llm_api/access.hpp"
#include "llm_api/account_copies.hpp"
#include "llm_api/llm_status.hpp"
#include "records/api/llm.hpp"
#include "road/forward.hpp"
#include "runtime/runtime.hpp"

#include <functional>
#include <utility>

namespace tessivar::llm_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCopyTurnedOff = "Saved on this computer. The copy in your account was turned off: ";

// Runs a setter of the model state on the blocking pool (it writes
// llm.json) and hands back its refusal text, if any.
asio::awaitable<std::optional<std::string>> refusal_of(
    api::AppState& state, std::function<Status<std::string>(active_model::ModelState&)> setter) {
  std::optional<std::string> refused;
  co_await runtime::run_on_pool(*state.blocking, [&] {
    auto done = setter(*state.models);
    if (!done) refused = std::move(done).error();
  });
  co_return refused;
}

// The ids of the endpoints whose copy the account holds, in list order;
// only `id` when one is given.
std::vector<std::string> ids_in_account(const api::AppState& state, std::optional<std::string_view> only = {}) {
  std::vector<std::string> ids;
  for (auto& e : active_model::custom_endpoints(*state.models)) {
    if (e.in_account && (!only || e.id == *only)) ids.push_back(std::move(e.id));
  }
  return ids;
}

asio::awaitable<api::Reply> post_source(api::AppState& state, const api::Caller&, api::Request&,
                                        records::api::SourceBody body) {
  bool custom = body.source == records::ModelSource::Custom;
  // The check below reads the stored answer; a refresh that fails leaves
  // the earlier one in force.
  if (custom) co_await refresh_custom_access(state, true);
  auto refused =
      co_await refusal_of(state, [custom](auto& models) { return active_model::set_source(models, custom); });
  if (refused) co_return api::error_owned(400, "invalid_source", std::move(*refused));
  co_return api::json_reply(co_await announce_llm_status(state));
}

// The endpoint is saved before its account copy is tried: a failed copy
// never undoes the save, it only turns the copy off.
asio::awaitable<api::Reply> save_custom(api::AppState& state, const api::Caller&, api::Request&,
                                        records::api::CustomBody body) {
  co_await refresh_custom_access(state, true);
  auto vetted = co_await road::vet_address(state, body.base_url);
  if (!vetted) co_return api::error_owned(400, "invalid_custom_endpoint", std::move(vetted).error());

  active_model::SaveEndpointInput input{
      .id = std::move(body.id),
      .base_url = std::move(body.base_url),
      .model = std::move(body.model),
      .context_length = body.context_length,
      .protocol = body.protocol,
      .effort = std::move(body.effort),
      .api_key = std::move(body.api_key),
      .addon = body.add,
  };
  std::optional<Result<std::string, std::string>> saved;
  co_await runtime::run_on_pool(*state.blocking,
                                [&] { saved.emplace(active_model::save_custom_endpoint(*state.models, input)); });
  if (!*saved) co_return api::error_owned(400, "invalid_custom_endpoint", std::move(*saved).error());
  std::string id = std::move(**saved);

  std::optional<std::string> account_error;
  if (!ids_in_account(state, id).empty()) {
    auto stored = co_await store_custom_in_account(state, id);
    if (!stored) {
      co_await remove_custom_copies(state, {id});
      co_await runtime::run_on_pool(*state.blocking,
                                    [&] { active_model::set_custom_in_account(*state.models, id, false); });
      account_error = std::string(kCopyTurnedOff) + stored.error().message;
    }
  }
  nlohmann::json status = co_await announce_llm_status(state);
  // The reply alone says why the copy was turned off; the event never does.
  if (account_error) status["accountError"] = std::move(*account_error);
  co_return api::json_reply(status);
}

// The local removal comes first and stands even when the backend cannot be
// reached: a copy whose deletion fails stays in the account.
asio::awaitable<api::Reply> remove_all_custom(api::AppState& state, const api::Caller&, api::Request&) {
  std::vector<std::string> copies = ids_in_account(state);
  co_await runtime::run_on_pool(*state.blocking, [&] { active_model::remove_all_custom_endpoints(*state.models); });
  co_await remove_custom_copies(state, std::move(copies));
  co_return api::json_reply(co_await announce_llm_status(state));
}

asio::awaitable<api::Reply> remove_custom(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string id(req.param("id"));
  std::vector<std::string> copies = ids_in_account(state, id);
  co_await runtime::run_on_pool(*state.blocking, [&] { active_model::remove_custom_endpoint(*state.models, id); });
  co_await remove_custom_copies(state, std::move(copies));
  co_return api::json_reply(co_await announce_llm_status(state));
}

asio::awaitable<api::Reply> use_custom(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string id(req.param("id"));
  co_await refresh_custom_access(state, true);
  auto refused =
      co_await refusal_of(state, [&id](auto& models) { return active_model::use_custom_endpoint(models, id); });
  if (refused) co_return api::error_owned(400, "invalid_custom_endpoint", std::move(*refused));
  co_return api::json_reply(co_await announce_llm_status(state));
}

}  // namespace

void register_custom_routes(api::Router& r) {
  constexpr auto hub = api::hub_only(kHubOnlyModels);
  r.post("/engine/v1/llm/source", post_source).access(hub);
  r.post("/engine/v1/llm/custom", save_custom).access(hub);
  r.del("/engine/v1/llm/custom", remove_all_custom).access(hub);
  r.del("/engine/v1/llm/custom/{id}", remove_custom).access(hub);
  r.post("/engine/v1/llm/custom/{id}/use", use_custom).access(hub);
}

}  // namespace tessivar::llm_api
