/*
 * Reads and saves the appearance record, checking theme, font and weight against fixed lists both
 * ways. A PUT cleans the body, writes the file, announces the cleaned record and returns that same
 * record, so the caller, the listeners and the file agree. A GET reads the file anew.
 */
#include "prefs/appearance_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "prefs/pref_file.hpp"
#include "runtime/events.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace tessivar::appearance_api {

namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;

constexpr std::string_view kFile = "appearance.json";

// The match is exact, so "Dark" is unknown and becomes the fallback.
void keep_if_known(std::string& value, std::initializer_list<std::string_view> known, std::string_view fallback) {
  if (std::find(known.begin(), known.end(), value) == known.end()) value = fallback;
}

Appearance stored(Appearance a) {
  // Set whatever the caller sent: a body with saved false and theme "blue" is stored as saved true
  // and theme "dark".
  a.saved = true;
  return sanitize(std::move(a));
}

asio::awaitable<Reply> get_appearance(AppState&, const Caller&, Request&) {
  co_return prefs::record_reply(load_appearance());
}

// The body is the whole record: a field it leaves out returns to its default.
asio::awaitable<Reply> put_appearance(AppState& state, const Caller&, Request&, Appearance body) {
  Appearance a = stored(body);
  // A failed save ends here, before the event, so listeners are not told of values that were not
  // written.
  if (auto failed = prefs::save_record(prefs::engine_file(kFile), a)) co_return *failed;
  runtime::publish(state.events, "appearance.changed", json::to_value(a));
  co_return prefs::record_reply(a);
}

}  // namespace

Appearance default_appearance() { return Appearance{}; }

Appearance sanitize(Appearance a) {
  keep_if_known(a.theme, {"dark", "light", "system"}, "dark");
  keep_if_known(a.font, {"mona", "host", "manrope", "figtree", "bricolage", "schibsted", "instrument"}, "manrope");
  keep_if_known(a.weight, {"medium", "regular"}, "regular");
  return a;
}

Appearance load_appearance() {
  auto body = prefs::read_record<Appearance>(prefs::engine_file(kFile));
  if (!body) return default_appearance();
  return stored(*body);
}

void register_routes(api::Router& r) {
  r.get("/engine/v1/appearance", get_appearance);
  r.put("/engine/v1/appearance", put_appearance).access(api::hub_only());
}

}  // namespace tessivar::appearance_api
