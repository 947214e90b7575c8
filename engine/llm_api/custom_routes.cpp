#include "llm_api/llm_api.hpp"

#include "active_model/address.hpp"
#include "active_model/endpoints.hpp"
#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "anthropic/request.hpp"
#include "api/http/router.hpp"
#include "base/utf8.hpp"
#include "json/members.hpp"
#include "json/value.hpp"
#include "llm_api/access.hpp"
#include "llm_api/account_copies.hpp"
#include "llm_api/llm_status.hpp"
#include "net/guard.hpp"
#include "net/http_client.hpp"
#include "records/api/llm.hpp"
#include "runtime/runtime.hpp"
#include "v1_api/custom_forward.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

namespace tessivar::llm_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCopyTurnedOff = "Saved on this computer. The copy in your account was turned off: ";
constexpr std::string_view kNoModelList = "The endpoint did not return a model list.";
// The whole exchange of a model listing, from connecting to the body's end:
// the settings page waits for it.
constexpr std::chrono::seconds kModelListTimeout{15};
constexpr std::string_view kAnthropicVersion = "2023-06-01";

// Runs a setter of the model state on the blocking pool (it writes
// llm.json) and hands back its refusal text, if any.
template <class F>
asio::awaitable<std::optional<std::string>> refusal_of(api::AppState& state, F setter) {
  co_return co_await runtime::on_pool(*state.blocking, [&]() -> std::optional<std::string> {
    auto done = setter(*state.models);
    if (!done) return std::move(done).error();
    return std::nullopt;
  });
}

// Resolving blocks, so it runs on the pool; the answer names the addresses
// a connection may be pinned to.
asio::awaitable<Result<active_model::VettedAddress, std::string>> vet_address(api::AppState& state,
                                                                              std::string address) {
  auto vetted = co_await runtime::on_pool(*state.blocking, [&] {
    return std::optional(active_model::vet_endpoint_address(address, active_model::system_resolve));
  });
  co_return std::move(*vetted);
}

// The model ids of a list answer: `data`'s elements with a text `id`, in
// order; no `data` array gives none.
nlohmann::json model_ids(const nlohmann::json& answer) {
  nlohmann::json ids = nlohmann::json::array();
  const nlohmann::json* data = json::member(answer, "data");
  if (data == nullptr || !data->is_array()) return ids;
  for (const nlohmann::json& element : *data) {
    if (const std::string* id = json::string_member(element, "id")) ids.push_back(*id);
  }
  return ids;
}

// Where the list is asked for and with which headers, by protocol.
net::HttpRequest model_list_request(const std::string& address, records::Protocol protocol,
                                    const std::optional<std::string>& key) {
  net::HttpRequest request;
  request.method = "GET";
  request.credentials = key.has_value();
  if (protocol == records::Protocol::Anthropic) {
    request.url = anthropic::models_url(address);
    request.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
    if (key) request.headers.push_back({"x-api-key", *key});
    return request;
  }
  request.url = address + "/models";
  if (key) request.headers.push_back({"Authorization", "Bearer " + *key});
  return request;
}

// The head and the body are told apart: no status in time is an endpoint
// out of reach, a body that breaks off or is no JSON is no list. The client
// is the forwarding road's: pinned to the vetted address, no redirects.
asio::awaitable<Result<nlohmann::json, std::string>> fetch_model_list(const active_model::VettedAddress& vetted,
                                                                      net::HttpRequest request) {
  // Vetting that saw no address leaves nothing safe to connect to.
  if (vetted.resolved.empty()) co_return Err("Could not reach the endpoint: " + vetted.host + " has no address.");
  v1_api::Pin pin{vetted.host, vetted.resolved.front().text()};
  auto opened = co_await v1_api::open_pinned(co_await asio::this_coro::executor, pin, std::move(request),
                                             kModelListTimeout);
  if (!opened) co_return Err("Could not reach the endpoint: " + opened.error().message);
  int status = opened->stream.status();
  if (status < 200 || status > 299)
    co_return Err("The endpoint answered HTTP " + std::to_string(status) + ". Check the address and the API key.");
  auto body = co_await v1_api::read_whole(opened->stream);
  if (!body) co_return Err(std::string(kNoModelList));
  auto answer = json::parse(*body);
  if (!answer) co_return Err(std::string(kNoModelList));
  co_return model_ids(*answer);
}

// The same approval and address checks as a save, on the stored access:
// the page lists models while the user types, so nothing asks the backend.
asio::awaitable<Result<nlohmann::json, std::string>> model_list(api::AppState& state, records::api::ModelsBody body) {
  if (active_model::custom_access_status(*state.models) != "approved") co_return Err(std::string(active_model::kNeedAccess));
  auto active = active_model::active_custom_endpoint(*state.models);
  std::string address;
  if (body.base_url) {
    auto checked = active_model::check_endpoint_url(*body.base_url);
    if (!checked) co_return Err(std::move(checked).error());
    address = std::move(*checked);
  } else if (active) {
    address = active->base_url;
  } else {
    co_return Err(std::string("Enter the endpoint address."));
  }
  if (!active_model::origin_approved(*state.models, address)) co_return Err(std::string(active_model::kNotApproved));
  auto vetted = co_await vet_address(state, address);
  if (!vetted) co_return Err(std::move(vetted).error());

  std::optional<std::string> key;
  if (body.api_key && !utf8::trim_space(*body.api_key).empty()) {
    key = std::move(body.api_key);
  } else {
    key = co_await runtime::on_pool(*state.blocking,
                                    [&] { return active_model::custom_endpoint_key(*state.models, address); });
  }
  if (auto guarded = net_guard::check_url(address, net_guard::kModelEndpoint); !guarded)
    co_return Err(std::move(guarded).error());
  records::Protocol protocol = body.protocol.value_or(active ? active->protocol : records::Protocol::OpenAi);
  co_return co_await fetch_model_list(*vetted, model_list_request(address, protocol, key));
}

// Every refusal, the approval ones too, is the endpoint failing.
asio::awaitable<api::Reply> list_custom_models(api::AppState& state, const api::Caller&, api::Request&,
                                               records::api::ModelsBody body) {
  auto listed = co_await model_list(state, std::move(body));
  if (!listed) co_return api::error_owned(502, "endpoint_failed", std::move(listed).error());
  co_return api::json_reply(nlohmann::json{{"models", std::move(*listed)}});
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
  auto refused = co_await refusal_of(state, [custom](auto& models) { return active_model::set_source(models, custom); });
  if (refused) co_return api::error_owned(400, "invalid_source", std::move(*refused));
  co_return api::json_reply(co_await announce_llm_status(state));
}

// The endpoint is saved before its account copy is tried: a failed copy
// never undoes the save, it only turns the copy off.
asio::awaitable<api::Reply> save_custom(api::AppState& state, const api::Caller&, api::Request&,
                                        records::api::CustomBody body) {
  co_await refresh_custom_access(state, true);
  auto vetted = co_await vet_address(state, body.base_url);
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
  auto saved = co_await runtime::on_pool(*state.blocking, [&] {
    return std::optional(active_model::save_custom_endpoint(*state.models, input));
  });
  if (!*saved) co_return api::error_owned(400, "invalid_custom_endpoint", std::move(*saved).error());
  std::string id = std::move(**saved);

  std::optional<std::string> account_error;
  if (!ids_in_account(state, id).empty()) {
    auto stored = co_await store_custom_in_account(state, id);
    if (!stored) {
      co_await remove_custom_copies(state, {id});
      co_await runtime::on_pool(*state.blocking, [&] { active_model::set_custom_in_account(*state.models, id, false); });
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
  co_await runtime::on_pool(*state.blocking, [&] { active_model::remove_all_custom_endpoints(*state.models); });
  co_await remove_custom_copies(state, std::move(copies));
  co_return api::json_reply(co_await announce_llm_status(state));
}

asio::awaitable<api::Reply> remove_custom(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string id(req.param("id"));
  std::vector<std::string> copies = ids_in_account(state, id);
  co_await runtime::on_pool(*state.blocking, [&] { active_model::remove_custom_endpoint(*state.models, id); });
  co_await remove_custom_copies(state, std::move(copies));
  co_return api::json_reply(co_await announce_llm_status(state));
}

asio::awaitable<api::Reply> use_custom(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string id(req.param("id"));
  co_await refresh_custom_access(state, true);
  auto refused = co_await refusal_of(state, [&id](auto& models) { return active_model::use_custom_endpoint(models, id); });
  if (refused) co_return api::error_owned(400, "invalid_custom_endpoint", std::move(*refused));
  co_return api::json_reply(co_await announce_llm_status(state));
}

}  // namespace

void register_custom_routes(api::Router& r) {
  constexpr auto hub = api::hub_only(kHubOnlyModels);
  r.post("/engine/v1/llm/source", post_source).access(hub);
  r.post("/engine/v1/llm/custom", save_custom).access(hub);
  r.post("/engine/v1/llm/custom/models", list_custom_models).access(hub).cancel_on_disconnect();
  r.del("/engine/v1/llm/custom", remove_all_custom).access(hub);
  r.del("/engine/v1/llm/custom/{id}", remove_custom).access(hub);
  r.post("/engine/v1/llm/custom/{id}/use", use_custom).access(hub);
}

}  // namespace tessivar::llm_api
