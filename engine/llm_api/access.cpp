/*
 * Fetches the account's custom endpoint access from the backend, stores it in the model state and
 * serves it to the apps. Both routes and the refresh send their requests through backend_request
 * and store through store_answer. A 200 to a GET is stored and then stamped in AccessCheck, and
 * that stamp holds back later unforced refreshes. A refused POST is put into words by
 * access_refusal and leaves the stored answer alone.
 */
#include "llm_api/access.hpp"

#include "account/account.hpp"
#include "active_model/address.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "llm_api/llm_api.hpp"
#include "road/answer_stream.hpp"
#include "runtime/runtime.hpp"

#include <utility>

namespace tessivar::llm_api {

namespace asio = boost::asio;

namespace {

// Stored through the model state's plain lock and file write, off the
// serving threads.
asio::awaitable<void> store_answer(api::AppState& state, std::optional<nlohmann::json> answer) {
  co_await runtime::on_pool(*state.blocking, [&state, answer = std::move(answer)] {
    active_model::apply_access_answer(*state.models, answer);
  });
}

// A missing key, a null or a number all count as no text, and so does a body that is not an
// object, which lets callers fall back with value_or.
std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<api::Reply> get_custom_access(api::AppState& state, const api::Caller&, api::Request&) {
  auto answer = co_await backend_request(state, "GET", kAccessPath, std::nullopt);
  if (!answer) co_return api::error_owned(502, "backend_unavailable", std::move(answer).error());
  if (answer->status == 200) {
    co_await store_answer(state, answer->body);
    // Stamped only once the answer is stored, so the window never starts for an answer that was
    // not kept.
    state.custom_access_checked_at->stamp();
  }
  // Any status but 200 also ends here: the app gets the backend's body with the status
  // passed_status gives, and the stored answer stays as it was.
  co_return api::json_reply(answer->body, road::passed_status(answer->status));
}

// Any 2xx is a success here, and none stamps the check: the request is the
// user asking, not a fresh reading of the access. The body is any JSON
// value, read before the hub check as every route's body is.
asio::awaitable<api::Reply> request_custom_access(api::AppState& state, const api::Caller&, api::Request&,
                                                  nlohmann::json body) {
  auto answer = co_await backend_request(state, "POST", kAccessPath, std::move(body));
  if (!answer) co_return api::error_owned(502, "backend_unavailable", std::move(answer).error());
  if (answer->status >= 200 && answer->status <= 299) {
    co_await store_answer(state, answer->body);
    co_return api::json_reply(answer->body);
  }
  AccessRefusal refusal = access_refusal(answer->status, answer->body);
  co_return api::ErrorReply{
      road::passed_status(answer->status), std::move(refusal.code), std::move(refusal.message), {}};
}

}  // namespace

void AccessCheck::set_clock(std::function<AccessClock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// With no stamp yet the answer is false, so the first unforced refresh goes ahead. With the window
// of 600 s, a stamp 599 s old is recent and one exactly 600 s old is not. The clock runs with the
// mutex held, so a clock set by a test must not call back into this object.
bool AccessCheck::recent() const {
  std::lock_guard lock(mu_);
  return checked_at_ && now_() - *checked_at_ < kAccessWindow;
}

void AccessCheck::stamp() {
  std::lock_guard lock(mu_);
  checked_at_ = now_();
}

std::chrono::milliseconds AccessCheck::timeout() const {
  std::lock_guard lock(mu_);
  return timeout_;
}

void AccessCheck::set_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  timeout_ = timeout;
}

asio::awaitable<Result<BackendAnswer, std::string>> backend_request(api::AppState& state, std::string_view method,
                                                                    std::string_view path,
                                                                    std::optional<nlohmann::json> body) {
  // The limit is read anew for each request, so a changed timeout applies from the next one on.
  co_return co_await account::backend_request(
      *state.account, method, path, std::move(body),
      {.limit = state.custom_access_checked_at->timeout(), .signed_out = "Sign in to Tessivar Hub first."});
}

asio::awaitable<void> refresh_custom_access(api::AppState& state, bool force) {
  if (!force && state.custom_access_checked_at->recent()) co_return;
  // Signed out there is no account to ask about, so the stored answer is cleared without a
  // request. Nothing was read from the backend, hence no stamp.
  if (!account::user_sub(*state.account)) {
    co_await store_answer(state, std::nullopt);
    co_return;
  }
  auto answer = co_await backend_request(state, "GET", kAccessPath, std::nullopt);
  if (!answer || answer->status != 200) co_return;
  co_await store_answer(state, std::move(answer->body));
  state.custom_access_checked_at->stamp();
}

AccessRefusal access_refusal(int status, const nlohmann::json& body) {
  // The three codes below get fixed texts that replace whatever message the backend sent; other
  // codes keep its top-level message. When the body yields neither code nor message, a 503 becomes
  // "request_failed" with "The request failed (HTTP 503).".
  AccessRefusal refusal{account::refusal_code(body, true).value_or("request_failed"), {}};
  if (refusal.code == "access_revoked") {
    refusal.message = "Your access was revoked. Contact support to appeal.";
  } else if (refusal.code == "email_unverified") {
    refusal.message = "Verify your account email first, then send the request.";
  } else if (refusal.code == "endpoint_revoked") {
    refusal.message = "Access to this endpoint was revoked. Contact support to appeal.";
  } else {
    refusal.message =
        text_member(body, "message").value_or("The request failed (HTTP " + std::to_string(status) + ").");
  }
  return refusal;
}

void register_access_routes(api::Router& r) {
  r.get("/engine/v1/custom-endpoint/access", get_custom_access);
  // Only the POST is limited to the hub; the GET carries no such limit.
  r.post("/engine/v1/custom-endpoint/access", request_custom_access).access(api::hub_only(kHubOnlyModels));
}

}  // namespace tessivar::llm_api
