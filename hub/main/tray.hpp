// main/tray: the tray and the launched automation bots. Owns reading the
// bots' state files, the tray's texts, building the tray and handling its
// menu, the refresh task, and grounding every launched bot: through the
// engine, or, when the user stopped it and none answers, by rewriting the
// state files.
#pragma once

#include "app/app.hpp"
#include "connect/connect.hpp"
#include "runtime/awaitable_fwd.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::net {
struct HttpRequest;
}  // namespace tessivar::net

namespace tessivar::main {

inline constexpr std::string_view kTrayId = "hub";
inline constexpr std::string_view kGroundEntry = "ground";
inline constexpr std::string_view kGroundingText = "Grounding bots...";
inline constexpr std::chrono::seconds kTrayRefresh{5};
inline constexpr std::chrono::seconds kGroundAllLimit{15};

// Every entry of <darovo folder>/bots, whatever its kind; none when the
// folder cannot be listed.
std::vector<std::filesystem::path> bot_entries();
std::filesystem::path state_file_of(const std::filesystem::path& entry);

// The whole file as JSON; nothing on any failure. The hub reads the
// engine's files leniently through this, never through the record readers.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& file);

// The state file is a JSON object whose "launched" is true.
bool is_launched(const std::filesystem::path& state_file);
std::size_t count_launched_bots();
// The launched bots' state files, in listing order.
std::vector<std::filesystem::path> launched_state_files();

struct TrayTexts {
  std::string label;    // of the "ground" entry
  std::string tooltip;
  bool operator==(const TrayTexts&) const = default;
};
TrayTexts tray_texts(std::size_t launched);

// Builds the tray "hub" with its four entries from the first count. Main
// loop; the error ends the start-up.
Status<std::string> build_tray(app::App& app, connect::ConnectTiming timing = {});

// A chosen entry: "open", "chat", "ground" or "quit". Main loop.
void on_tray_menu_event(app::App& app, std::string_view entry, app::MenuEntry& ground,
                        connect::ConnectTiming timing = {});

// One pass of the refresh task: counts the launched bots and updates the
// "ground" entry and the tooltip when the count is not the one last shown
// or a ground-all has ended since.
runtime::Task<void> refresh_tray_pass(app::App& app, app::MenuEntry& ground, std::optional<std::size_t>& last_shown);
// The refresh task: a pass, then `interval` after each; never ends.
runtime::Task<void> refresh_tray(app::App& app, app::MenuEntry& ground,
                                 std::chrono::milliseconds interval = kTrayRefresh);

// Grounds every launched bot; a failure is one line on standard error.
// Always asks the next refresh pass to update the tray.
runtime::Task<void> ground_all_bots(connect::ConnectTiming timing = {});

// Adds "x-engine-api: 1", the header every guarded engine route wants.
net::HttpRequest with_engine_api_header(net::HttpRequest request);

}  // namespace tessivar::main
