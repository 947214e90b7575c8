/*
 * Serves the hub's gateway routes: reading the view, switching the gateway, revoking a grant,
 * syncing the registry and deciding a consent request. Handlers change the record under the
 * store's lock, and most build the answer in that same stretch, so it shows exactly the state they
 * left. Blocking work, saving and publishing follow once the handler needs the lock no longer,
 * except for the switch, which writes its file inside it. Each success answers with the whole
 * view.
 */
#include "gateway_link/routes.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "files/state_file.hpp"
#include "gateway/access.hpp"
#include "gateway/listener.hpp"
#include "gateway/state.hpp"
#include "gateway/view.hpp"
#include "gateway_link/sync.hpp"
#include "json/instances.hpp"
#include "records/api/common.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>
#include <utility>

namespace tessivar::gateway_link {

namespace {

using boost::asio::awaitable;
using gateway::GatewayRecord;
using gateway::GatewayStore;
using Handled = awaitable<api::Reply>;
using records::api::DecideBody;
using records::api::EnabledBody;

api::Reply view_reply(const gateway::GatewayView& view) { return api::json_text_reply(200, gateway::write_view(view)); }

Handled get_gateway(api::AppState& state, const api::Caller&, api::Request&) {
  co_return view_reply(gateway::view(*state.gateway));
}

// The switch's locked stretch, file write included, so two switches land in
// their order; on the pool, as it writes.
std::optional<gateway::GatewayView> switch_gateway(api::AppState& state, bool enabled) {
  GatewayStore& store = *state.gateway;
  return store.with([&](GatewayRecord& r) -> std::optional<gateway::GatewayView> {
    r.enabled = enabled;
    // A store without a directory keeps the switch in memory only.
    if (store.dir) {
      // Failures are ignored: the switch holds in memory until the engine stops.
      (void)files::write(*store.dir / gateway::kSettingsFile, json::write_pretty(gateway::SettingsFile{enabled}),
                         files::WriteOptions{.temp = files::TempName::kStem});
    }
    if (enabled) {
      gateway::start_server(r, state.shared_from_this());
      // No view yet when switching on: the caller refreshes the registry first and builds the view
      // after that.
      return std::nullopt;
    }
    // Reset and view share one locked stretch, so the answer shows the gateway just as switching
    // off left it.
    gateway::reset(r);
    return gateway::build_view(store, r);
  });
}

Handled set_enabled(api::AppState& state, const api::Caller&, api::Request&, EnabledBody body) {
  auto off = co_await runtime::on_pool(*state.blocking, [&] { return switch_gateway(state, body.enabled); });
  if (off) co_return view_reply(*off);
  // Awaited before the view is built, so the answer carries what the refresh changed. Its outcome
  // is not checked here, and the switch stays on either way.
  co_await refresh_registry(state, {});
  co_return view_reply(gateway::view(*state.gateway));
}

Handled revoke_grant(api::AppState& state, const api::Caller&, api::Request& req) {
  GatewayStore& store = *state.gateway;
  std::string client_id(req.param("client_id"));
  gateway::GatewayView view = store.with([&](GatewayRecord& r) {
    // With nobody signed in no grant is touched, but the client's tokens and requests below are
    // still dropped. An unknown client id erases nothing and still gets the view.
    if (r.user_id) {
      auto user = r.grants.find(*r.user_id);
      if (user != r.grants.end()) user->second.erase(client_id);
    }
    // Without this, access tokens already handed out would remain in the record after the grant is
    // gone. Tokens and requests are matched by client id alone.
    std::erase_if(r.tokens, [&](const auto& entry) { return entry.second.client_id == client_id; });
    std::erase_if(r.requests, [&](const auto& entry) { return entry.second.client_id == client_id; });
    // Raised under the same lock as the erasure, and also when nothing was erased.
    ++r.grants_version;
    return gateway::build_view(store, r);
  });
  // On the disk before the user is told: a crash now must not bring the
  // grant back.
  co_await store.save_grants();
  gateway::publish_changed(store);
  co_return view_reply(view);
}

Handled post_sync(api::AppState& state, const api::Caller&, api::Request&) {
  auto synced = co_await sync_registry(state, {});
  if (!synced) {
    // The error text is recorded in the gateway state first, as the next line moves it into the
    // reply.
    gateway::set_registry_error(*state.gateway, synced.error());
    co_return api::error_owned(502, "registry_failed", std::move(synced).error());
  }
  co_return view_reply(gateway::view(*state.gateway));
}

Handled decide_request(api::AppState& state, const api::Caller&, api::Request& req, DecideBody body) {
  GatewayStore& store = *state.gateway;
  std::string id(req.param("id"));
  std::optional<gateway::GatewayView> decided = store.with([&](GatewayRecord& r) {
    std::optional<gateway::GatewayView> none;
    auto it = r.requests.find(id);
    // An unknown id and an expired request both give an empty result, which becomes the 410 below.
    // The expired one is also erased here.
    if (it == r.requests.end()) return none;
    if (store.timing.now_ms() - it->second.created_at > store.timing.request_life_ms) {
      r.requests.erase(it);
      return none;
    }
    // The request stays in the record with its decision. As the view lists only pending requests,
    // it is already missing from the answer built next.
    it->second.decision = body.allow ? gateway::Decision::kAllowed : gateway::Decision::kDenied;
    return std::optional(gateway::build_view(store, r));
  });
  if (!decided) co_return api::error(410, "request_expired", "This request expired. Ask the app to connect again.");
  gateway::publish_changed(store);
  co_return view_reply(*decided);
}

}  // namespace

void register_routes(api::Router& r) {
  r.get("/engine/v1/gateway", get_gateway);
  // Only the hub acts for the user: any other app could switch the gateway
  // on or let an outside app in. The body is still read first.
  r.post("/engine/v1/gateway/enabled", set_enabled).access(api::hub_only());
  r.del("/engine/v1/gateway/grants/{client_id}", revoke_grant);
  r.post("/engine/v1/gateway/sync", post_sync);
  r.post("/engine/v1/gateway/requests/{id}", decide_request).access(api::hub_only());
}

}  // namespace tessivar::gateway_link
