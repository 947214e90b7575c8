#include "analytics/routes.hpp"

#include "analytics/events.hpp"
#include "analytics/settings.hpp"
#include "analytics/state.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "runtime/events.hpp"

namespace tessivar::analytics {

namespace {

using boost::asio::awaitable;
using Handled = awaitable<api::Reply>;

// The user decides in the hub, so the refusal says where.
constexpr api::AccessRule kHubOnly = api::hub_only("Change usage data sharing in Tessivar Hub > Settings.");

Handled get_analytics(api::AppState& state, const api::Caller&, api::Request&) {
  co_return api::json_reply(status_json(*state.analytics));
}

// One lock for both lists, so they are one picture of the queue. The token
// is never part of it.
Handled get_preview(api::AppState& state, const api::Caller&, api::Request&) {
  nlohmann::json preview = state.analytics->with([](const SharingState& s) {
    return nlohmann::json{
        {"available", available()},
        {"host", ingestion_host()},
        {"pending", events_value(s.queue)},
        {"recentlySent", events_value(s.recent)},
    };
  });
  co_return api::json_reply(preview);
}

Handled post_events(api::AppState& state, const api::Caller& caller, api::Request&, records::api::EventBody body) {
  auto queued = submit_event(*state.analytics, caller.app, body.event, body.props, std::move(body.app_version), true);
  if (!queued) co_return api::error(400, "event_rejected", reason_text(queued.error()));
  co_return api::json_reply(nlohmann::json{{"queued", *queued}});
}

// The body is read before the caller is tested (the router's order for
// routes that take a body record), so a bad body is refused first.
Handled post_consent(api::AppState& state, const api::Caller&, api::Request&, records::api::ConsentBody body) {
  std::string_view source = body.source == "onboarding" ? "onboarding" : "settings";
  set_consent(*state.analytics, body.granted, source);
  runtime::publish(state.events, "analytics.changed", status_json(*state.analytics));
  co_return api::json_reply(status_json(*state.analytics));
}

}  // namespace

void register_routes(api::Router& r) {
  r.get("/engine/v1/analytics", get_analytics);
  r.get("/engine/v1/analytics/preview", get_preview).access(kHubOnly);
  r.post("/engine/v1/analytics/events", post_events);
  r.post("/engine/v1/analytics/consent", post_consent).access(kHubOnly);
}

}  // namespace tessivar::analytics
