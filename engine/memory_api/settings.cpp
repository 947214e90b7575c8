// The memory switch in memory.json. The file gets the bytes a write in
// place would give, through the atomic replace: a torn in-place write would
// read back as malformed, which counts as on, against the user's choice.
#include "memory_api/memory_api.hpp"

#include "api/http/router.hpp"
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

constexpr std::string_view kFile = "memory.json";

asio::awaitable<Reply> get_settings(AppState&, const Caller&, Request&) {
  co_return prefs::record_reply(MemorySettings{read_enabled()});
}

asio::awaitable<Reply> put_settings(AppState& state, const Caller&, Request&, MemorySettings body) {
  if (auto failed = prefs::save_record(prefs::engine_file(kFile), body)) co_return *failed;
  runtime::publish(state.events, "memory.settings", nlohmann::json{{"enabled", body.enabled}});
  co_return prefs::record_reply(body);
}

}  // namespace

// Only an object counts: the record reader also takes the array form,
// which no one writes to this file.
bool read_enabled() {
  auto text = prefs::read_text(prefs::engine_file(kFile));
  if (!text) return true;
  std::size_t first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*text)[first] != '{') return true;
  auto settings = json::read<MemorySettings>(*text);
  return settings ? settings->enabled : true;
}

api::ErrorReply memory_off() {
  return api::error(409, "memory_off", "Memory is turned off on this computer (Tessivar Hub > Memory).");
}

void register_settings_routes(api::Router& r) {
  r.get("/engine/v1/memory/settings", get_settings);
  r.put("/engine/v1/memory/settings", put_settings).access(api::hub_only());
}

}  // namespace tessivar::memory_api
