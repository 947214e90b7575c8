#include "gateway/listener.hpp"

#include "account/account.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "gateway/access.hpp"
#include "gateway/chat.hpp"
#include "gateway/consent.hpp"
#include "gateway/front.hpp"
#include "gateway/images.hpp"
#include "gateway/state.hpp"
#include "gateway/tokens.hpp"
#include "runtime/task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::gateway {

namespace asio = boost::asio;

namespace {

std::string port_taken_text(std::uint16_t port) {
  return "Port " + std::to_string(port) +
         " is in use. If the old Tessivar app is open with Connected apps on, it serves your apps until you close it.";
}

// Tries until the port binds; the text is stored and announced only when it
// changes, so a port that stays taken costs one event, not one every retry.
// An abort ends the wait.
asio::awaitable<std::unique_ptr<api::Server>> bind_port(GatewayStore& store) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto bound = api::Server::bind(store.listener.io, store.port, {}, store.listener.threads);
    if (bound) co_return std::move(*bound);
    std::string text = port_taken_text(store.port);
    bool changed = store.with([&](GatewayRecord& r) {
      if (r.error == text) return false;
      r.error = std::move(text);
      return true;
    });
    if (changed) publish_changed(store);
    pause.expires_after(store.listener.bind_retry);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The guard of the listener: the front. What it lets through carries the
// CORS origin the answer names.
api::GuardResult front_guard(GatewayStore& store, api::Request& req) {
  Front f = front(store, store.port, req);
  return api::GuardResult{std::move(f.answer), std::move(f.cors)};
}

// The endpoints, then the route table's root and 404.
asio::awaitable<api::Reply> route_request(api::AppState& state, api::Request& req) {
  GatewayStore& store = *state.gateway;
  std::optional<std::string> origin = cleaned_origin(req);
  bool get = req.method == api::Method::Get;
  bool post = req.method == api::Method::Post;
  if (get && req.path == "/v1/models") co_return models_list(store, req, origin);
  if (post && req.path == "/auth/request")
    co_return co_await auth_request(store, std::move(origin), std::move(req.body));
  if (post && req.path == "/auth/token") {
    const std::string* type = req.header("content-type");
    co_return co_await token_endpoint(store, std::move(origin), std::move(req.body), type ? *type : std::string());
  }
  if (post && req.path == "/v1/chat/completions") {
    ChatRunner run = [&state](GatewayChatRequest chat) { return local_chat(state, std::move(chat)); };
    co_return co_await chat_completions(state.gateway, req, origin, run);
  }
  if (post && req.path == "/v1/images/generations") co_return co_await images_generations(state.gateway, req, origin);
  co_return route(req, state.account->config.portal_url + "/apps");
}

// Over the limit or broken off, a body gets the gateway's own 413.
api::Reply body_refusal(api::BodyFault, std::string_view) { return too_large_error(); }
// A path the table cannot take (no leading "/", or not UTF-8 once decoded)
// is one more path the gateway does not offer.
api::Reply path_refusal(api::PathFault, std::string_view) { return not_found_error(); }

}  // namespace

std::shared_ptr<const api::Router> listener_router(std::shared_ptr<api::AppState> state) {
  std::shared_ptr<GatewayStore> store = state->gateway;
  auto router = std::make_shared<api::Router>(
      std::move(state), [store](api::Request& req) { return front_guard(*store, req); },
      api::ListenerForm{.cors = cors_origin_headers, .body_refusal = body_refusal, .path_refusal = path_refusal});
  // The root has a path of its own in the table; "/{*rest}" takes the rest.
  // A client that goes away ends the wait for the first answer or the image.
  router->any("/", route_request).body_limit(kBodyLimit).cancel_on_disconnect();
  router->any("/{*rest}", route_request).body_limit(kBodyLimit).cancel_on_disconnect();
  return router;
}

void start_server(GatewayRecord& record, const std::shared_ptr<api::AppState>& state) {
  if (record.server) return;
  record.server = runtime::spawn_abortable(state->gateway->listener.io, serve(state), "gateway listener");
}

asio::awaitable<void> serve(std::shared_ptr<api::AppState> state) {
  GatewayStore& store = *state->gateway;
  std::unique_ptr<api::Server> server = co_await bind_port(store);
  store.with([](GatewayRecord& r) {
    r.error.reset();
    r.running = true;
  });
  publish_changed(store);

  std::optional<std::string> failure;
  try {
    co_await server->serve(listener_router(state));
  } catch (const std::exception& e) { failure = e.what(); }
  // Aborted by reset, which has already marked the listener stopped; a
  // listener started since may be running by now.
  asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
  if (failure) {
    store.with([&](GatewayRecord& r) { r.error = "Local API stopped: " + *failure; });
    publish_changed(store);
  }
  store.with([](GatewayRecord& r) { r.running = false; });
}

}  // namespace tessivar::gateway
