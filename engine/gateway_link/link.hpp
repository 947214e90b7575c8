// gateway_link/link: the gateway link task, which ties the gateway to the
// rest of the engine: it follows the signed-in account, keeps the app
// registry fresh, opens the hub when an outside app or a phone waits for
// consent, and every tick decides whether the engine is held for the apps.
// Owns open_hub, the one place the engine starts the hub.
#pragma once

#include "api/fwd.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace tessivar::gateway_link {

// The intervals and the clock of the task; tests make them short or their own.
struct LinkTiming {
  std::chrono::milliseconds tick{5'000};
  std::chrono::seconds refresh{21'600};  // between periodic registry syncs
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The engine's own program, beside which an uninstalled hub is looked for.
  std::filesystem::path self = "/proc/self/exe";
};

// The task body: one bus subscription and the tick, awaited together, from
// the engine's start to its end.
boost::asio::awaitable<void> run(std::shared_ptr<api::AppState> state, LinkTiming timing = {});

// Starts the hub with "--screen=<screen>": the installed one, else the one
// beside `self`. Failures only reach the engine log. Blocks briefly (file
// checks and the start); the task calls it on the blocking pool.
void open_hub(std::string_view screen, const std::filesystem::path& self = "/proc/self/exe");

// Whether a program named as the hub runs, ASCII case ignored.
bool hub_running();

}  // namespace tessivar::gateway_link
