// main: the hub's start-up and window rules that need no display: the
// launch flags, the screen argument, the start-screen slot, showing the
// main window, a second launch, the events to the page and the settings
// the shell starts with. The shell (hub/shell) runs them on its main loop.
#pragma once

#include "app/app.hpp"
#include "base/result.hpp"
#include "release/download.hpp"
#include "runtime/awaitable_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace tessivar::main {

// Whole, case-sensitive arguments; the program path is the first entry.
struct LaunchFlags {
  bool chat = false;    // "--chat"
  bool hidden = false;  // "--hidden"
  bool operator==(const LaunchFlags&) const = default;
};
LaunchFlags launch_flags(const std::vector<std::string>& args);

// The name after the first "--screen=" argument when it is all a to z (an
// empty name too); later "--screen=" arguments are never tried.
std::optional<std::string> screen_arg(const std::vector<std::string>& args);

// The screen the page opens first: written once at start, taken once.
void set_start_screen(std::optional<std::string> screen);
std::optional<std::string> take_start_screen();
// "newchat" with --chat, else the screen argument.
std::optional<std::string> start_screen(const std::vector<std::string>& args, const LaunchFlags& flags);

// The window labelled "main", or null.
app::Window* hub_window(app::App& app);
// Shows, un-minimizes and focuses the main window, then sends hub:visible
// true; nothing without a window. Main loop only.
void show_hub(app::App& app);

// A later launch's arguments (program path first), on the main loop.
void on_second_instance(app::App& app, const std::vector<std::string>& args, const std::filesystem::path& cwd);

// The application every event goes to; set by the shell once it is built.
void set_event_target(app::App* app);
// Sends `name` with its JSON payload to the main page; any thread. Dropped
// until the shell has set its target.
void emit(std::string_view name, std::string payload);

// The setup hook, once the main window exists: builds the tray, shows the
// window unless hidden, then starts the tray refresh and, as one task, the
// install of the engine copy that comes with the hub followed by the engine
// need watch. An error (the tray could not be built) ends the start-up.
Status<std::string> setup(app::App& app, const LaunchFlags& flags);

// <program folder>/../share/tessivar-hub, where the engine copy and the
// notices lie; none when the program's own path cannot be read.
std::optional<std::filesystem::path> resource_dir();

// The updater's settings (its operations come with the page).
struct UpdaterSettings {
  std::string endpoint;    // <release host>/apps/hub/stable/latest.json
  std::string public_key;  // Base64 of a minisign public-key file
};
UpdaterSettings updater_settings();

// The hub's own update, a stand-in for a passive installer. The release
// host is outside the system, so its document is of our own form:
// {version, notes, pub_date, platforms: {"linux-x86_64": {url, signature}}}.
// None: no document (404), or a version not newer than `current`. The
// failure is a sentence for the user; a build without a release key
// answers "This build cannot check for updates.".
runtime::Task<Result<std::optional<release::ReleaseInfo>, std::string>> check_hub_update(UpdaterSettings settings,
                                                                                         std::string current);

// The download's reports in the updater's terms: "Started" once the head
// has come, then "Progress" with each new chunk's length.
struct UpdateProgress {
  enum class Kind { Started, Progress } kind = Kind::Started;
  std::optional<std::uint64_t> length;  // contentLength, or chunkLength
  bool operator==(const UpdateProgress&) const = default;
};

// Downloads the update into the private setup folder, checks it against
// `public_key`, and only then runs it silently and waits for it.
runtime::Task<Status<std::string>> install_hub_update(release::ReleaseInfo update, std::string public_key,
                                                      boost::asio::thread_pool& pool,
                                                      std::function<void(const UpdateProgress&)> progress);

// Opens a link in the user's browser by open_url's rules: https, or plain
// http to 127.0.0.1 with a port; anything else is refused with the reason.
Status<std::string> open_link(app::App& app, std::string_view url);

// A navigation the main view refused: the address goes to the browser by
// open_link's rules, and a line on standard error says which way it went.
void leave_main_view(app::App& app, std::string_view url);

// The program a restart starts: the link target of /proc/self/exe as read
// (`link`), without the kernel's " (deleted)", since an update replaces the
// file while the old one runs; /proc/self/exe itself when it was unreadable.
std::filesystem::path relaunch_program(const std::optional<std::filesystem::path>& link);

// The program's arguments as text: bytes that are not UTF-8 become U+FFFD,
// so they match no option and break nothing.
std::vector<std::string> arguments_as_text(int argc, char** argv);

}  // namespace tessivar::main
