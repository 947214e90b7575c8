/*
 * Decides from a few JSON files whether something besides the page needs the engine, and connects
 * to it if so. The watch loop awaits a pass, sleeps and repeats; a pass fills one NeedFiles, and
 * the decision functions work on that alone. A missing file, a wrong type and an absent key all
 * read as "not needed". Nothing is kept between passes, so a changed file counts from the next
 * one.
 */
#include "main/need.hpp"

#include "main/tray.hpp"
#include "paths/paths.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace tessivar::main {

namespace asio = boost::asio;

namespace {

// The member `key` of an object value; null when there is none.
const nlohmann::json* member(const std::optional<nlohmann::json>& value, const char* key) {
  // The result points into `value`, so it is good only while the caller's optional lives
  // unchanged.
  if (!value || !value->is_object()) return nullptr;
  auto found = value->find(key);
  return found != value->end() ? &*found : nullptr;
}

bool enabled(const std::optional<nlohmann::json>& file) {
  const nlohmann::json* on = member(file, "enabled");
  // Only the JSON boolean counts: 1 or "true" compares unequal and reads as off.
  return on != nullptr && *on == true;
}

bool has_grants(const std::optional<nlohmann::json>& grants, const std::string& user) {
  const nlohmann::json* users = member(grants, "users");
  if (users == nullptr || !users->is_object()) return false;
  auto own = users->find(user);
  // An entry left empty is no grant: {"users":{"u1":{}}} gives false for u1.
  return own != users->end() && own->is_object() && !own->empty();
}

}  // namespace

std::optional<std::string> signed_in_user(const std::optional<nlohmann::json>& account) {
  const nlohmann::json* profile = member(account, "profile");
  if (profile == nullptr || !profile->is_object()) return std::nullopt;
  auto sub = profile->find("sub");
  if (sub == profile->end() || !sub->is_string()) return std::nullopt;
  return sub->get<std::string>();
}

bool apps_need_engine(const NeedFiles& files) {
  auto user = signed_in_user(files.account);
  if (!user) return false;
  return enabled(files.phone) || (enabled(files.gateway_settings) && has_grants(files.grants, *user));
}

runtime::Task<void> engine_need_pass(connect::ConnectTiming timing) {
  NeedFiles files;
  files.gateway_settings = read_json_file(paths::home_root() / "apps" / "settings.json");
  files.account = read_json_file(paths::engine_dir() / "account.json");
  if (signed_in_user(files.account)) {
    files.grants = read_json_file(paths::home_root() / "apps" / "grants.json");
    files.phone = read_json_file(paths::engine_dir() / "phone.json");
  }
  // Launched bots count even with nobody signed in.
  const bool needed = apps_need_engine(files) || !launched_state_files().empty();
  if (!needed || connect::is_stopped()) co_return;
  auto engine = co_await connect::ensure_running("hub", timing);
  // A failure is only logged; the next pass tries again.
  if (!engine) std::fprintf(stderr, "engine for connected apps: %s\n", engine.error().c_str());
}

runtime::Task<void> watch_engine_need(std::chrono::milliseconds pause, connect::ConnectTiming timing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    co_await engine_need_pass(timing);
    // Set after the pass, so passes never overlap: a 5 s pass with a 60 s pause starts the next 65
    // s after the last began.
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tessivar::main
