/*
 * Keeps the first-run setup state in one file: marking it done writes the record, clearing it
 * deletes the file, and reading falls back to the default record when there is none.
 */
#include "prefs/setup_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "base/clock.hpp"
#include "prefs/pref_file.hpp"

#include <array>
#include <string_view>
#include <system_error>

namespace tessivar::setup_api {

namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;

constexpr std::string_view kFile = "setup.json";
constexpr std::array<std::string_view, 4> kPaths = {"local", "cloud", "api", "existing"};

// An unknown path is dropped, not refused: "cloud" is kept, "Cloud" becomes none, and setup is
// still marked done.
std::optional<std::string> known_path(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  for (auto known : kPaths)
    if (*path == known) return path;
  return std::nullopt;
}

asio::awaitable<Reply> get_setup(AppState&, const Caller&, Request&) { co_return prefs::record_reply(read_state()); }

asio::awaitable<Reply> post_setup_done(AppState&, const Caller&, Request&, records::api::DoneBody body) {
  // The time comes from the engine's clock; the body supplies only the path.
  SetupState state{true, known_path(body.path), clock::unix_ms()};
  if (auto failed = prefs::save_record(prefs::engine_file(kFile), state)) co_return *failed;
  co_return prefs::record_reply(state);
}

asio::awaitable<Reply> delete_setup(AppState&, const Caller&, Request&) {
  std::error_code ignored;
  // With an error_code the call reports failure without throwing, and a file already gone is no
  // error, so clearing twice gives the same reply.
  std::filesystem::remove(prefs::engine_file(kFile), ignored);
  co_return prefs::record_reply(SetupState{});
}

}  // namespace

SetupState read_state() { return prefs::read_record<SetupState>(prefs::engine_file(kFile)).value_or(SetupState{}); }

void register_routes(api::Router& r) {
  r.get("/engine/v1/setup", get_setup);
  r.del("/engine/v1/setup", delete_setup).access(api::hub_only());
  r.post("/engine/v1/setup/done", post_setup_done).access(api::hub_only());
}

}  // namespace tessivar::setup_api
