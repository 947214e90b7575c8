/*
 * Passes the user's choice about purchased credits to the backend and returns the backend's
 * answer. The token comes first, then the PUT, then the status check; the event is published last,
 * so listening apps hear only of choices the backend accepted. A failure at any of these steps
 * returns its error reply and publishes nothing.
 */
#include "hosted_api/usage_route.hpp"

#include "account/account.hpp"
#include "account/token.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "hosted_api/backend.hpp"
#include "hosted_api/refusal.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"
#include "records/api/llm.hpp"
#include "road/answer_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace tessivar::hosted_api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUsagePath = "/billing/hosted/usage";

asio::awaitable<api::Reply> set_hosted_usage(api::AppState& state, const api::Caller&, api::Request&,
                                             records::api::UsePurchasedBody body) {
  auto token = co_await account::access_token(*state.account);
  if (!token) {
    if (token.error().kind == FailureKind::refused)
      co_return api::error(401, "sign_in_required", "Sign in to Tessivar Hub first.");
    co_return api::error_owned(502, "sign_in_failed", std::move(token).error().message);
  }
  // An absent choice is sent as an explicit null, so the backend can receive true, false or null.
  nlohmann::json choice = body.use_purchased ? nlohmann::json(*body.use_purchased) : nlohmann::json(nullptr);
  // Serves as both the request body and the event's payload, and is therefore moved only when
  // published.
  nlohmann::json sent{{"usePurchased", choice}};

  auto client = net::ClientBuilder().build(co_await asio::this_coro::executor);
  if (!client)
    co_return api::error_owned(502, "tessivar_unreachable", "Could not reach Tessivar: " + client.error().message);
  net::HttpRequest request;
  request.method = "PUT";
  request.url = backend_address(state, kUsagePath);
  request.headers.push_back({"authorization", "Bearer " + *token});
  request.headers.push_back({"content-type", "application/json"});
  request.body = json::write_compact(sent);
  auto answer = co_await client->open(std::move(request));
  if (!answer)
    co_return api::error_owned(502, "tessivar_unreachable", "Could not reach Tessivar: " + answer.error().message);

  // Once the head is in, the backend was reached: a body that breaks off
  // counts as an empty one, as on the hosted chat road.
  int status = answer->status();
  std::string text = (co_await road::read_whole(std::move(*answer))).value_or(std::string());
  // The cap keeps a status too large for 16 bits from wrapping into a different one.
  if (status >= 400) co_return refusal_reply(map_error(static_cast<std::uint16_t>(std::min(status, 65535)), text));
  auto parsed = json::parse(text);
  // A success whose text does not parse is still a success: the app gets null and the event goes
  // out all the same.
  nlohmann::json reply = parsed ? std::move(*parsed) : nlohmann::json(nullptr);
  runtime::publish(state.events, "hosted.choice", std::move(sent));
  co_return api::json_reply(reply);
}

}  // namespace

void register_routes(api::Router& r) { r.put("/engine/v1/hosted/usage", set_hosted_usage).cancel_on_disconnect(); }

}  // namespace tessivar::hosted_api
