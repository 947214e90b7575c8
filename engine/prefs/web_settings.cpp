// The web-access choice. web.json gets the same bytes as a write in place
// would give, but through the atomic replace: a torn in-place write would
// read back as malformed and silently turn a stored "off" into "ask".
#include "prefs/web_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "prefs/pref_file.hpp"
#include "runtime/events.hpp"

#include <string_view>

namespace tessivar::web_api {

namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;

constexpr std::string_view kFile = "web.json";

bool is_access(std::string_view v) { return v == "off" || v == "ask" || v == "on"; }

asio::awaitable<Reply> get_settings(AppState&, const Caller&, Request&) {
  co_return prefs::record_reply(load_settings());
}

asio::awaitable<Reply> put_settings(AppState& state, const Caller&, Request&, WebSettings body) {
  if (!is_access(body.access)) co_return api::error(400, "invalid_request", "access is off, ask or on.");
  if (auto failed = prefs::save_record(prefs::engine_file(kFile), body)) co_return *failed;
  runtime::publish(state.events, "web.changed", json::to_value(body));
  co_return prefs::record_reply(body);
}

}  // namespace

WebSettings load_settings() {
  auto settings = prefs::read_record<WebSettings>(prefs::engine_file(kFile)).value_or(WebSettings{});
  if (!is_access(settings.access)) return WebSettings{};
  return settings;
}

void register_settings_routes(api::Router& r) {
  r.get("/engine/v1/web/settings", get_settings);
  r.put("/engine/v1/web/settings", put_settings).access(api::hub_only());
}

}  // namespace tessivar::web_api
