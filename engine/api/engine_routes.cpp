// The engine's own routes: status and shutdown, ping with proof, the clients
// list and revoke, and the event stream.
#include "account/account.hpp"
#include "api/app_state.hpp"
#include "api/event_stream.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/readers.hpp"
#include "api/http/router.hpp"
#include "api/routes.hpp"
#include "base/ascii.hpp"
#include "base/version.hpp"
#include "clients/clients.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"

#include <unistd.h>

#include <algorithm>

namespace tessivar::api {

namespace asio = boost::asio;

namespace {

constexpr int kApiVersion = 1;

asio::awaitable<Reply> get_status(AppState& state, const Caller& caller, Request&) {
  auto pid = static_cast<std::uint32_t>(::getpid());
  const auto& lc = *state.lifecycle;
  nlohmann::json idle = nullptr;
  if (auto limit = lc.idle_limit()) idle = *limit;
  nlohmann::json body = {
      {"api", kApiVersion},
      {"caller", caller.app},
      {"connections", lc.connections()},
      {"heldForApps", lc.held_for_apps()},
      {"idleExitSecs", idle},
      {"jobs", lc.jobs()},
      {"pid", pid},
      {"startedAt", state.started_at},
      {"version", kEngineVersion},
  };
  bool installed = ollama::is_installed();
  bool running = co_await ollama::is_running(*state.runtime);
  body["runtime"] = {
      {"installed", installed},
      {"installing", state.runtime->installing.load()},
      {"port", ollama::kPort},
      {"running", running},
      {"version", ollama::kVersion},
  };
  body["pulls"] = state.pull_names();
  co_return json_reply(body);
}

asio::awaitable<Reply> post_shutdown(AppState& state, const Caller&, Request&) {
  state.shutdown.notify_one();
  co_return json_reply({{"stopping", true}});
}

bool nonce_ok(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 128) return false;
  return std::all_of(nonce.begin(), nonce.end(), ascii::is_alnum);
}

asio::awaitable<Reply> get_ping(AppState& state, Request& req) {
  auto query = read_query(req, {"app", "nonce"});
  if (!query) co_return std::move(query).error();
  nlohmann::json body = {
      {"api", kApiVersion},
      {"backend", state.account->config.backend_url},
      {"engine", "tessivar"},
      {"version", kEngineVersion},
  };
  const auto& app = query->get("app");
  const auto& nonce = query->get("nonce");
  if (app && nonce && nonce_ok(*nonce)) {
    if (auto secret = state.clients->secret_for_app(*app)) body["proof"] = clients::ping_proof(*secret, *nonce);
  }
  co_return json_reply(body);
}

asio::awaitable<Reply> get_clients(AppState& state, const Caller&, Request&) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : state.clients->list()) list.push_back({{"app", c.app}, {"createdAt", c.created_at}});
  co_return json_reply({{"clients", std::move(list)}});
}

asio::awaitable<Reply> delete_client(AppState& state, const Caller&, Request& req) {
  std::string_view app = req.param("app");
  if (app == "hub") co_return error(400, "cannot_revoke_hub", "The Hub cannot revoke itself.");
  co_return json_reply({{"revoked", state.clients->remove(app)}});
}

}  // namespace

void register_routes(Router& r) {
  r.get("/engine/v1/clients", get_clients).access(hub_only());
  r.del("/engine/v1/clients/{app}", delete_client).access(hub_only());
  r.get("/engine/v1/events", get_events);
  r.get("/engine/v1/ping", get_ping);
  r.post("/engine/v1/shutdown", post_shutdown).access(hub_only());
  r.get("/engine/v1/status", get_status);
}

}  // namespace tessivar::api
