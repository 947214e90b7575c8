/*
 * Serves the account routes: JSON for the apps, and HTML pages for the browser that goes through
 * sign-in and sign-out. A sign-in starts with a POST that returns a URL, and continues when the
 * browser comes back to the callback route, which exchanges the code and then reads the plan. The
 * handlers work on the one account store in AppState. After a step that may have changed it they
 * publish its view as an "account" event, so listeners need not poll.
 */
#include "account_api/account_api.hpp"

#include "account/plan.hpp"
#include "account/sign_in.hpp"
#include "account/token.hpp"
#include "account_api/auth_pages.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "files/log.hpp"
#include "net/redact.hpp"
#include "records/api/account.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>
#include <utility>

namespace tessivar::account_api {
namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Query;
using api::Reply;
using api::Request;
using api::error;
using api::error_owned;
using api::json_reply;
using api::optional_json_body;
using api::read_query;
using records::api::SignInBody;

constexpr std::string_view kStopped = "Sign-in stopped";
constexpr std::string_view kIncomplete = "The sign-in answer was incomplete. Start again from Tessivar Hub.";
constexpr std::string_view kExpired = "This sign-in link has expired. Start again from Tessivar Hub.";
constexpr std::string_view kCloseTab = "You can close this tab.";
constexpr std::string_view kAllApps =
    "You can close this tab. Every Tessivar app on this computer now uses this account.";

std::string own_address(const AppState& state, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(state.port) + std::string(path);
}
// Given to both begin_sign_in and complete_sign_in: OAuth wants the same redirect address in the
// code exchange as in the first request. The path must also stay equal to the one in
// register_routes.
std::string callback_address(const AppState& state) { return own_address(state, "/engine/v1/auth/callback"); }
std::string signed_out_address(const AppState& state) { return own_address(state, "/engine/v1/auth/signed-out"); }

// The view is built at the moment of the call, so call this after the change it should show.
void publish_view(AppState& state) { runtime::publish(state.events, "account", account::view(*state.account)); }

Reply html_reply(std::string page) {
  Reply reply;
  reply.body = std::move(page);
  reply.set_header("content-type", "text/html; charset=utf-8");
  return reply;
}

Reply stopped_page(std::string_view text) { return html_reply(auth_result_page(kStopped, text, false)); }

// Reads the signed-in account's plan record from the backend and keeps it
// (the file written on the pool); signed out there is nothing to read. A
// failure is the text for the user, and the last record stays.
asio::awaitable<Status<std::string>> read_and_keep_plan(AppState& state) {
  // Taken before the network read, so keep_plan gets the identity that was signed in when the read
  // began, even if the account changes during the wait.
  auto sub = account::user_sub(*state.account);
  // Signed out counts as success, so a refresh then answers with the view and not with 502.
  if (!sub) co_return Ok{};
  auto record = co_await account::read_plan(*state.account);
  if (!record) co_return Err(std::move(record).error());
  const std::uint64_t at = clock::unix_ms();
  // The lambda borrows locals of this coroutine's frame, so it has to be awaited here and not left
  // to run on its own.
  co_await runtime::on_pool(*state.blocking,
                            [&] { (void)account::keep_plan(*state.account, *sub, at, std::move(record).value()); });
  co_return Ok{};
}

asio::awaitable<Reply> get_account(AppState& state, const Caller&, Request&) {
  co_return json_reply(account::view(*state.account));
}

asio::awaitable<Reply> get_account_token(AppState& state, const Caller&, Request&) {
  auto token = co_await account::access_token(*state.account);
  if (token) co_return json_reply({{"accessToken", *token}, {"backendUrl", state.account->config.backend_url}});
  // Only a refusal is answered as signed out, and the event tells the other listeners too. Other
  // kinds of failure give 502 with their message and publish nothing.
  if (token.error().kind == FailureKind::refused) {
    publish_view(state);
    co_return error(401, "signed_out", "Sign in to Tessivar first.");
  }
  co_return error_owned(502, "token_failed", std::move(token).error().message);
}

asio::awaitable<Reply> post_account_refresh(AppState& state, const Caller&, Request&) {
  auto kept = co_await read_and_keep_plan(state);
  if (!kept) co_return error_owned(502, "refresh_failed", std::move(kept).error());
  // Built once, so the event and the reply carry the same view.
  nlohmann::json view = account::view(*state.account);
  runtime::publish(state.events, "account", view);
  co_return json_reply(view);
}

asio::awaitable<Reply> post_sign_in(AppState& state, const Caller&, Request& req) {
  auto body = optional_json_body<SignInBody>(req);
  if (!body) co_return std::move(body).error();
  // The body has two layers: a bad one has already returned its error, and a missing one means no
  // step-up.
  bool step_up = body->has_value() && (*body)->step_up;
  std::string url = account::begin_sign_in(*state.account, callback_address(state), step_up);
  publish_view(state);
  co_return json_reply({{"url", url}});
}

// The browser's return from the identity service. Every outcome is a page;
// only an error for a live sign-in and a failed exchange change the state.
asio::awaitable<Reply> handle_auth_callback(AppState& state, const Query& query) {
  const auto& code = query.get("code");
  const auto& state_text = query.get("state");
  const auto& error_code = query.get("error");
  account::AccountStore& account = *state.account;

  // Looked at before the code, since a refusal comes back without one. The page shows the
  // description, or the bare error code when there is none.
  if (error_code) {
    const auto& description = query.get("error_description");
    std::string message = description ? *description : *error_code;
    // A return whose state is not pending still gets its page, but must not end a sign-in that is
    // under way.
    if (state_text && account::is_pending(account, *state_text)) {
      account::finish_sign_in(account, message);
      publish_view(state);
    }
    co_return stopped_page(message);
  }
  if (!code || !state_text) co_return stopped_page(kIncomplete);
  if (!account::is_pending(account, *state_text)) co_return stopped_page(kExpired);

  // The exchange is a running job: the engine must not stop for idleness
  // while the browser waits for its page.
  runtime::ActivityGuard job(state.lifecycle, runtime::ActivityGuard::Kind::Job);
  auto profile = co_await account::complete_sign_in(account, *code, *state_text, callback_address(state));
  // Published before the result is checked; on failure a second event follows once finish_sign_in
  // has been given the error.
  publish_view(state);
  if (!profile) {
    account::finish_sign_in(account, profile.error());
    publish_view(state);
    co_return stopped_page(profile.error());
  }
  // The plan follows the sign-in; without it the screens say they are
  // reading it, and a refresh tries again.
  if (auto kept = co_await read_and_keep_plan(state); kept) publish_view(state);
  else main::log("account: the plan could not be read after the sign-in: " + net::redact(kept.error()));
  co_return html_reply(auth_result_page(greeting(*profile), kAllApps, true));
}

asio::awaitable<Reply> get_auth_callback(AppState& state, Request& req) {
  auto query = read_query(req, {"code", "state", "error", "error_description"});
  if (!query) co_return std::move(query).error();
  // The query lives in this frame and is passed by reference, so the handler is awaited here. A
  // query that cannot be read has already been answered with an error, not a page.
  co_return co_await handle_auth_callback(state, *query);
}

asio::awaitable<Reply> get_signed_out(AppState&, Request&) {
  co_return html_reply(auth_result_page("Signed out.", kCloseTab, true));
}

asio::awaitable<Reply> post_sign_out(AppState& state, const Caller&, Request&) {
  // The returned URL goes to the caller, and the event goes out at once, without waiting for the
  // browser to reach the signed-out page.
  std::string url = account::sign_out(*state.account, signed_out_address(state));
  publish_view(state);
  co_return json_reply({{"logoutUrl", url}});
}

}  // namespace

// The email stands in only when the name is absent; an empty name gives the plain greeting. "Sam
// Field" gives "You're in, Sam."
std::string greeting(const records::Profile& profile) {
  const std::optional<std::string>& source = profile.name ? profile.name : profile.email;
  if (!source || source->empty()) return "You're in.";
  std::string_view word = utf8::first_word(*source);
  if (word.empty()) word = *source;  // only white space: used whole
  return "You're in, " + std::string(word) + ".";
}

// The two handlers without a Caller parameter are the pages the browser opens.
void register_routes(api::Router& router) {
  router.get("/engine/v1/account", get_account);
  router.get("/engine/v1/account/token", get_account_token);
  router.post("/engine/v1/account/refresh", post_account_refresh);
  router.post("/engine/v1/account/sign-in", post_sign_in);
  router.get("/engine/v1/auth/callback", get_auth_callback);
  router.get("/engine/v1/auth/signed-out", get_signed_out);
  router.post("/engine/v1/account/sign-out", post_sign_out);
}

}  // namespace tessivar::account_api
