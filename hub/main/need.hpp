// main/need: the engine need watch. The connected apps (outside apps with
// grants through the gateway, a paired phone, launched automation bots) need
// the engine even when the hub's page does not, and the engine stops when
// idle; so the hub reads the engine's files once a minute and keeps the
// engine running while they say it is needed, unless the user stopped it.
#pragma once

#include "connect/connect.hpp"
#include "runtime/awaitable_fwd.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tessivar::main {

inline constexpr std::chrono::seconds kNeedWatchPause{60};

// The files the decision reads, as main::read_json_file gives them.
struct NeedFiles {
  std::optional<nlohmann::json> gateway_settings;  // <home root>/apps/settings.json
  std::optional<nlohmann::json> account;           // <engine folder>/account.json
  std::optional<nlohmann::json> grants;            // <home root>/apps/grants.json
  std::optional<nlohmann::json> phone;             // <engine folder>/phone.json
};

// The signed-in user's id: the text of "sub" in the object "profile".
std::optional<std::string> signed_in_user(const std::optional<nlohmann::json>& account);

// Signed in, with the phone link on or with the gateway on and grants
// under the user's id.
bool apps_need_engine(const NeedFiles& files);

// One pass: reads the files (the grants and phone only for a signed-in
// user, the bots only when nothing else needs the engine) and, when needed
// and not stopped by the user, connects to the engine or starts it.
runtime::Task<void> engine_need_pass(connect::ConnectTiming timing = {});

// A pass now, then one `pause` after the end of each; never ends.
runtime::Task<void> watch_engine_need(std::chrono::milliseconds pause = kNeedWatchPause,
                                      connect::ConnectTiming timing = {});

}  // namespace tessivar::main
