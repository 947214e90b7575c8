#include "main/serve.hpp"

#include "api/app_state.hpp"
#include "api/routes.hpp"
#include "catalog.hpp"
#include "clock.hpp"
#include "events.hpp"
#include "http/server.hpp"
#include "lifecycle.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

namespace tessivar::main {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::optional<std::uint64_t> parse_setting(const char* text, std::uint64_t max) {
  if (text == nullptr) return std::nullopt;
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace {

// The backend address the ping reports; the sign-in settings take it over.
constexpr std::string_view kDefaultBackend = "https://api.tessivar.com";

std::string backend_from_env() {
  const char* v = std::getenv("TESSIVAR_BACKEND_URL");
  std::string_view s = v != nullptr ? paths::trim_unicode_space(v) : std::string_view{};
  while (s.ends_with('/')) s.remove_suffix(1);
  return s.empty() ? std::string(kDefaultBackend) : std::string(s);
}

// Waits for the first way out and gives its reason text.
asio::awaitable<std::string> wait_for_stop(api::AppState& state, api::Server& server, const api::Router& router) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  auto outcome = co_await (server.serve(router) || lifecycle::watch_idle(state.lifecycle) ||
                           state.shutdown.wait() || signals.async_wait(asio::use_awaitable));
  switch (outcome.index()) {
    case 0: co_return std::string("server stopped: the listener closed");
    case 1: co_return std::string("idle");
    case 2: co_return std::string("requested by the Hub");
    default: co_return std::string("ctrl-c");
  }
}

}  // namespace

int serve(bool stay) {
  std::uint16_t asked = static_cast<std::uint16_t>(
      parse_setting(std::getenv("TESSIVAR_ENGINE_PORT"), 65535).value_or(kDefaultPort));

  runtime::Runtime rt;
  auto server = api::Server::bind(rt.io().get_executor(), asked);
  if (!server) {
    log("port " + std::to_string(asked) + " is taken (" + server.error() + "); another Engine is probably running");
    return 0;
  }
  // With port 0 the system picks one; everything that names the port (Host
  // check, status, start line) uses the one actually bound.
  std::uint16_t port = (*server)->port();

  std::uint64_t idle_secs = parse_setting(std::getenv("TESSIVAR_ENGINE_IDLE_SECS"), UINT64_MAX).value_or(kDefaultIdleSecs);
  events::EventBus bus;
  auto lc = std::make_shared<lifecycle::Lifecycle>(stay ? std::nullopt : std::optional<std::uint64_t>(idle_secs));
  auto state = std::make_shared<api::AppState>(api::AppStateInit{
      paths::clients_dir(), lc, bus, clock::unix_ms(),
      port, backend_from_env(), catalog::load_at_start()});
  state->clients.reload();

  log("started on 127.0.0.1:" + std::to_string(port) + ", pid " + std::to_string(::getpid()) + ", idle exit " +
      (stay ? std::string("off") : std::to_string(idle_secs) + "s"));

  auto router = api::router(state);
  std::promise<std::string> stopped;
  asio::co_spawn(rt.io(), wait_for_stop(*state, **server, *router),
                 [&stopped](std::exception_ptr error, std::string reason) {
                   if (error) reason = "server stopped: the wait failed";
                   stopped.set_value(std::move(reason));
                 });
  rt.start();
  std::string reason = stopped.get_future().get();
  events::publish(state->events, "engine.stopping", nlohmann::json{{"reason", reason}});
  log("stopped (" + reason + ")");
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace tessivar::main
