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
#include "base/test_hooks.hpp"
#include "base/version.hpp"
#include "clients/clients.hpp"
#include "json/value.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tessivar::api {

namespace asio = boost::asio;

namespace {

constexpr int kApiVersion = 1;

void status_member_key(std::string& out, std::string_view key) {
  out += out.size() == 1 ? "\"" : ",\"";
  out += key;
  out += "\":";
}

void status_member_integer(std::string& out, std::string_view key, std::uint64_t value) {
  status_member_key(out, key);
  json::append_integer(out, static_cast<std::int64_t>(value));
}

void status_member_text(std::string& out, std::string_view key, std::string_view value) {
  status_member_key(out, key);
  json::append_string(out, value);
}

// Written straight to text, in the order a JSON object of these members
// prints (sorted keys): a tree of JSON values made and printed per call
// was most of what this route cost of its own.
asio::awaitable<Reply> get_status(AppState& state, const Caller& caller, Request&) {
  const auto& lc = *state.lifecycle;
  bool installed = state.runtime->install.installed();
  bool running = co_await ollama::is_running(*state.runtime);
  std::string out = "{";
  status_member_integer(out, "api", kApiVersion);
  status_member_text(out, "caller", caller.app);
  status_member_integer(out, "connections", lc.connections());
  status_member_key(out, "heldForApps");
  out += lc.held_for_apps() ? "true" : "false";
  status_member_key(out, "idleExitSecs");
  if (auto limit = lc.idle_limit()) json::append_integer(out, static_cast<std::int64_t>(*limit));
  else out += "null";
  status_member_integer(out, "jobs", lc.jobs());
  status_member_integer(out, "openApps", state.connected_apps.open_apps());
  // The engine never forks without an exec, so its pid never changes.
  static const auto pid = static_cast<std::uint32_t>(::getpid());
  status_member_integer(out, "pid", pid);
  status_member_key(out, "pulls");
  out += '[';
  bool first = true;
  for (const std::string& name : state.pull_names()) {
    if (!std::exchange(first, false)) out += ',';
    json::append_string(out, name);
  }
  out += "],\"runtime\":{\"installed\":";
  out += installed ? "true" : "false";
  out += ",\"installing\":";
  out += state.runtime->installing.load() ? "true" : "false";
  out += ",\"port\":";
  // The port it is reached on, which a test build may move off the fixed one.
  json::append_integer(out, ollama::port());
  out += ",\"running\":";
  out += running ? "true" : "false";
  out += ",\"version\":";
  json::append_string(out, ollama::kVersion);
  out += '}';
  status_member_integer(out, "startedAt", state.started_at);
  status_member_text(out, "version", kEngineVersion);
  out += '}';
  co_return json_text_reply(200, std::move(out));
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

// Written straight to text, as the status is, its keys in sorted order: the
// tree of JSON values was most of the allocations of a guarded request.
asio::awaitable<Reply> get_clients(AppState& state, const Caller&, Request&) {
  std::string out = "{\"clients\":[";
  bool first = true;
  for (const auto& c : state.clients->list()) {
    if (!std::exchange(first, false)) out += ',';
    out += "{\"app\":";
    json::append_string(out, c.app);
    out += ",\"createdAt\":";
    json::append_unsigned(out, c.created_at);
    out += '}';
  }
  out += "]}";
  co_return json_text_reply(200, std::move(out));
}

asio::awaitable<Reply> delete_client(AppState& state, const Caller&, Request& req) {
  std::string_view app = req.param("app");
  if (app == "hub") co_return error(400, "cannot_revoke_hub", "The Hub cannot revoke itself.");
  co_return json_reply({{"revoked", state.clients->remove(app)}});
}

#ifdef TESSIVAR_TEST_HOOKS
// Test builds only: the live heap, for memory checks that the sanitizer's
// resident size would blur.
asio::awaitable<Reply> get_test_heap(AppState&, const Caller&, Request&) {
  co_return json_reply({{"bytes", test_hooks::heap_in_use().value_or(0)}});
}
#endif

}  // namespace

void register_routes(Router& r) {
  r.get("/engine/v1/clients", get_clients).access(hub_only());
  r.del("/engine/v1/clients/{app}", delete_client).access(hub_only());
  r.get("/engine/v1/events", get_events);
  r.get("/engine/v1/ping", get_ping);
  r.post("/engine/v1/shutdown", post_shutdown).access(hub_only());
  r.get("/engine/v1/status", get_status);
#ifdef TESSIVAR_TEST_HOOKS
  r.get("/engine/v1/test/heap", get_test_heap).access(hub_only());
#endif
}

}  // namespace tessivar::api
