/*
 * Keeps the account's copies of saved custom endpoints in step with the user's choice. The route
 * checks the id, has the copy stored or deleted on the backend, and then sets the local flag and
 * announces the new status. Every backend path comes from copy_path, and an id it refuses leads to
 * no request. Calls that may block, such as reading the key or writing the flag, run on the
 * blocking pool.
 */
#include "llm_api/account_copies.hpp"

#include "active_model/endpoints.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "json/members.hpp"
#include "json/record.hpp"
#include "llm_api/access.hpp"
#include "llm_api/llm_api.hpp"
#include "llm_api/llm_status.hpp"
#include "net/form.hpp"
#include "records/api/llm.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tessivar::llm_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStoredPrefix = "/custom-endpoint/stored/";

// The answer's text member `key`, else `fallback`. Only top-level members
// count here, unlike the access request's refusals.
std::string text_or(const nlohmann::json& body, std::string_view key, std::string fallback) {
  const std::string* text = json::string_member(body, key);
  return text != nullptr ? *text : std::move(fallback);
}

std::string answered_text(int status) { return "Tessivar answered HTTP " + std::to_string(status) + "."; }

// Every key is present in each request: a missing API key is sent as an empty string and a missing
// effort as null.
nlohmann::json copy_body(const active_model::EndpointWithKey& saved) {
  const active_model::CustomEndpoint& e = saved.endpoint;
  return {
      {"apiKey", saved.key.value_or("")},
      {"baseUrl", e.base_url},
      {"contextLength", e.context_length},
      {"effort", e.effort ? nlohmann::json(*e.effort) : nlohmann::json(nullptr)},
      {"model", e.model},
      {"protocol", json::to_value(e.protocol)},
  };
}

bool is_saved(const api::AppState& state, std::string_view id) {
  auto saved = active_model::custom_endpoints(*state.models);
  return std::any_of(saved.begin(), saved.end(), [&](const active_model::CustomEndpoint& e) { return e.id == id; });
}

// The code may be this module's own or the "error" member of the backend's reply, so unknown words
// must be expected. They get 400, as do "store_failed" and "not_found".
std::uint16_t copy_failure_status(std::string_view code) {
  if (code == "backend_unavailable") return 502;
  if (code == "endpoint_not_approved") return 409;
  return 400;
}

// A DELETE the account need not have anything for: 404 counts as removed.
asio::awaitable<std::optional<api::ErrorReply>> delete_copy(api::AppState& state, const std::string& path) {
  auto answer = co_await backend_request(state, "DELETE", path, std::nullopt);
  if (!answer) co_return api::error_owned(502, "backend_unavailable", std::move(answer).error());
  int status = answer->status;
  if (status == 404 || (status >= 200 && status <= 299)) co_return std::nullopt;
  co_return api::error_owned(502, "remove_failed", text_or(answer->body, "message", answered_text(status)));
}

// The local flag changes only after the backend agreed, so a refused call
// leaves it as it was.
asio::awaitable<api::Reply> set_custom_account(api::AppState& state, const api::Caller&, api::Request& req,
                                               records::api::AccountBody body) {
  std::string id(req.param("id"));
  auto path = copy_path(id);
  // An id that can have no backend path gets the same 404 as one that is not saved, before any
  // request is made.
  if (!path || !is_saved(state, id)) co_return api::error(404, "not_found", active_model::kEndpointGone);
  if (body.on) {
    auto stored = co_await store_custom_in_account(state, id);
    if (!stored) {
      CopyFailure failure = std::move(stored).error();
      // The code is used twice in this call and the order in which arguments are evaluated is not
      // fixed, so only the message may be moved.
      co_return api::error_owned(copy_failure_status(failure.code), failure.code, std::move(failure.message));
    }
  } else if (auto refused = co_await delete_copy(state, *path)) {
    co_return std::move(*refused);
  }
  co_await runtime::run_on_pool(*state.blocking,
                                [&] { active_model::set_custom_in_account(*state.models, id, body.on); });
  co_return api::json_reply(co_await announce_llm_status(state));
}

}  // namespace

std::optional<std::string> copy_path(std::string_view id) {
  auto segment = net::outside_path_segment(id);
  if (!segment) return std::nullopt;
  return std::string(kStoredPrefix) + *segment;
}

// The id is taken by value because the coroutine needs it after its first suspension, when a
// caller's temporary could be gone.
asio::awaitable<Status<CopyFailure>> store_custom_in_account(api::AppState& state, std::string id) {
  auto path = copy_path(id);
  // The key comes from the credential store, which may block.
  std::optional<active_model::EndpointWithKey> saved;
  co_await runtime::run_on_pool(*state.blocking,
                                [&] { saved = active_model::custom_endpoint_with_key(*state.models, id); });
  // The endpoint is looked up again here, since it may have been removed after the caller's own
  // check.
  if (!path || !saved) co_return Err(CopyFailure{"not_found", "This saved model no longer exists."});

  auto answer = co_await backend_request(state, "PUT", *path, copy_body(*saved));
  if (!answer) co_return Err(CopyFailure{"backend_unavailable", std::move(answer).error()});
  if (answer->status >= 200 && answer->status <= 299) co_return Ok{};
  // The backend's own code is handed on when it sends one, which is how "endpoint_not_approved"
  // reaches copy_failure_status and becomes a 409.
  co_return Err(CopyFailure{text_or(answer->body, "error", "store_failed"),
                            text_or(answer->body, "message", answered_text(answer->status))});
}

asio::awaitable<void> remove_custom_copies(api::AppState& state, std::vector<std::string> ids) {
  // Each request ends before the next begins, and a failed one does not stop the rest. With the
  // default limit of 20 s, three ids on a silent backend can take about a minute.
  for (const std::string& id : ids) {
    auto path = copy_path(id);
    // Skipping keeps a hand-edited id such as ".." from sending the user's token to another path.
    if (!path) continue;
    (void)co_await backend_request(state, "DELETE", *path, std::nullopt);
  }
}

void register_account_copy_routes(api::Router& r) {
  r.post("/engine/v1/llm/custom/{id}/account", set_custom_account).access(api::hub_only(kHubOnlyModels));
}

}  // namespace tessivar::llm_api
