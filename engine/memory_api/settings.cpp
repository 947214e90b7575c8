// The memory switch: any app reads it, the hub sets it.
#include "memory_api/memory_api.hpp"

#include "api/http/router.hpp"
#include "memory_api/state.hpp"
#include "prefs/pref_file.hpp"
#include "records/api/memory.hpp"
#include "runtime/events.hpp"

namespace tessivar::memory_api {
namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;
using records::api::MemorySettings;

asio::awaitable<Reply> get_settings(AppState& state, const Caller&, Request&) {
  co_return prefs::record_reply(MemorySettings{state.memory->enabled()});
}

asio::awaitable<Reply> put_settings(AppState& state, const Caller&, Request&, MemorySettings body) {
  // A value here means the change failed: its reply goes out and no event follows, so listeners
  // hear only of changes that were accepted.
  if (auto failed = state.memory->set_enabled(body.enabled)) co_return *failed;
  runtime::publish(state.events, "memory.settings", nlohmann::json{{"enabled", body.enabled}});
  co_return prefs::record_reply(body);
}

}  // namespace

// The import, recall and remember handlers return this before starting their store work, so this
// 409 means the request changed no items.
api::ErrorReply memory_off() {
  return api::error(409, "memory_off", "Memory is turned off on this computer (Tessivar Hub > Memory).");
}

void register_settings_routes(api::Router& r) {
  r.get("/engine/v1/memory/settings", get_settings);
  // The access rule sits on the PUT alone; without it any app could flip the switch for the
  // others.
  r.put("/engine/v1/memory/settings", put_settings).access(api::hub_only());
}

}  // namespace tessivar::memory_api
