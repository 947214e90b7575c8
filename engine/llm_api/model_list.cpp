#include "llm_api/llm_api.hpp"

#include "active_model/address.hpp"
#include "active_model/endpoints.hpp"
#include "active_model/state.hpp"
#include "anthropic/request.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "base/utf8.hpp"
#include "json/members.hpp"
#include "json/value.hpp"
#include "llm_api/access.hpp"
#include "net/guard.hpp"
#include "net/http_client.hpp"
#include "records/api/llm.hpp"
#include "road/answer_stream.hpp"
#include "road/forward.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

namespace tessivar::llm_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoModelList = "The endpoint did not return a model list.";
// The whole exchange of a model listing, from connecting to the body's end:
// the settings page waits for it.
constexpr std::chrono::seconds kModelListTimeout{15};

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
    request.headers.push_back({"anthropic-version", std::string(anthropic::kApiVersion)});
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
  auto pin = road::pin_of(vetted);
  if (!pin) co_return Err("Could not reach the endpoint: " + vetted.host + " has no address.");
  auto opened =
      co_await road::open_pinned(co_await asio::this_coro::executor, *pin, std::move(request), kModelListTimeout);
  if (!opened) co_return Err("Could not reach the endpoint: " + opened.error().message);
  int status = opened->stream.status();
  if (status < 200 || status > 299)
    co_return Err("The endpoint answered HTTP " + std::to_string(status) + ". Check the address and the API key.");
  auto body = co_await road::read_whole(std::move(opened->stream));
  if (!body) co_return Err(std::string(kNoModelList));
  auto answer = json::parse(*body);
  if (!answer) co_return Err(std::string(kNoModelList));
  co_return model_ids(*answer);
}

// The same approval and address checks as a save, on the stored access:
// the page lists models while the user types, so nothing asks the backend.
asio::awaitable<Result<nlohmann::json, std::string>> model_list(api::AppState& state, records::api::ModelsBody body) {
  if (active_model::custom_access_status(*state.models) != "approved")
    co_return Err(std::string(active_model::kNeedAccess));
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
  auto vetted = co_await road::vet_address(state, address);
  if (!vetted) co_return Err(std::move(vetted).error());

  std::optional<std::string> key;
  if (body.api_key && !utf8::trim_space(*body.api_key).empty()) {
    key = std::move(body.api_key);
  } else {
    co_await runtime::run_on_pool(*state.blocking,
                                  [&] { key = active_model::custom_endpoint_key(*state.models, address); });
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

}  // namespace

void register_model_list_route(api::Router& r) {
  r.post("/engine/v1/llm/custom/models", list_custom_models)
      .access(api::hub_only(kHubOnlyModels))
      .cancel_on_disconnect();
}

}  // namespace tessivar::llm_api
