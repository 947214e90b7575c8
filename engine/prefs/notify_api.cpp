#include "prefs/notify_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "prefs/pref_file.hpp"
#include "runtime/events.hpp"

namespace tessivar::notify_api {

namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;

constexpr std::string_view kFile = "notifications.json";

asio::awaitable<Reply> get_notifications(AppState&, const Caller&, Request&) {
  co_return prefs::record_reply(read_prefs());
}

// The body is the whole record: a switch it leaves out is saved at its
// default, not at its stored value.
asio::awaitable<Reply> put_notifications(AppState& state, const Caller&, Request&, NotificationPrefs body) {
  if (auto failed = prefs::save_record(prefs::engine_file(kFile), body)) co_return *failed;
  runtime::publish(state.events, "notifications.changed", json::to_value(body));
  co_return prefs::record_reply(body);
}

}  // namespace

NotificationPrefs read_prefs() {
  return prefs::read_record<NotificationPrefs>(prefs::engine_file(kFile)).value_or(NotificationPrefs{});
}

void register_routes(api::Router& r) {
  r.get("/engine/v1/notifications", get_notifications);
  r.put("/engine/v1/notifications", put_notifications).access(api::hub_only());
}

}  // namespace tessivar::notify_api
