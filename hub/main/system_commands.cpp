// The dialog, system and notification commands.
#include "main/command_table.hpp"

#include "base/os_error.hpp"
#include "base/programs.hpp"
#include "base/utf8.hpp"
#include "connect/connect.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "main/main.hpp"
#include "net/form.hpp"
#include "net/redact.hpp"
#include "paths/paths.hpp"
#include "platform/child_exit.hpp"
#include "platform/files.hpp"
#include "platform/notification_switches.hpp"
#include "platform/proc_fs.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tessivar::main {

namespace fs = std::filesystem;

namespace {

// Used when the page gives pick_folder no title.
constexpr std::string_view kDefaultFolderTitle = "Where should Tessivar keep its files?";
// Reading and writing the setting both go through this name; with another one, an entry written
// earlier would no longer be found or removed.
constexpr std::string_view kAutostartName = "com.tessivar.hub.desktop";

// The family apps that have notifications, in the page's order: the name it
// shows and the id the desktop keeps the app's switch under.
struct NotificationRow {
  std::string_view display_name;
  std::string_view id;
};
// Evaluated while the constant table below is built, so an app name without an entry stops the
// build instead of failing at run time.
constexpr std::string_view family_entry(std::string_view app) { return programs::family_app(app)->entry; }
// The count is part of the type: a new row needs it raised, and a count too high would leave empty
// rows at the end.
constexpr std::array<NotificationRow, 7> kNotificationApps{{
    {programs::kHubEntry, "com.tessivar.hub"},
    {family_entry("quodex"), "dev.tessivar.quodex"},
    {family_entry("shellet-plus"), "com.tessivar.shelletplus"},
    {family_entry("pallex"), "com.tessivar.pallex"},
    {family_entry("nimbrel"), "com.tessivar.nimbrel"},
    {family_entry("tinduro"), "com.tessivar.tinduro"},
    {family_entry("darovo"), "com.tessivar.darovo"},
}};

// A path for the page: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) { return utf8::make_valid(path.string()); }

// A dialog that ends without a choice is answered with null, which is not an error.
Answer path_answer(const std::optional<fs::path>& chosen) {
  return answer(chosen ? json::string_text(path_text(*chosen)) : "null");
}

}  // namespace

std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  std::string_view rest = path.native();
  while (!rest.empty()) {
    if (rest.front() == '/') {
      rest.remove_prefix(1);
      continue;
    }
    // When no slash is left, find gives npos and substr takes the whole rest, so the last segment
    // needs no case of its own.
    std::string_view segment = rest.substr(0, rest.find('/'));
    rest.remove_prefix(segment.size());
    uri += '/';
    uri += net::path_segment_encode(segment);
  }
  return uri.size() == 7 ? uri + "/" : uri;
}

// Success says only that xdg-open was started; what it then makes of the address is not reported
// back.
Status<int> open_with_desktop(app::App& app, std::string address) {
  process::SpawnOptions options;
  options.program = "xdg-open";
  options.args = {std::move(address)};
  return start_detached(app, std::move(options));
}

namespace {

// $XDG_CONFIG_HOME/autostart/com.tessivar.hub.desktop; a relative
// XDG_CONFIG_HOME is not one, by the base directory rules.
fs::path autostart_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart" / kAutostartName;
  // An unset or empty HOME falls back to the working directory.
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : ".") / ".config" / "autostart" / kAutostartName;
}

// The program's path as one quoted argument of a desktop entry's Exec:
// the quoting of the Exec rules, then the escapes of a string value.
std::string exec_argument(std::string_view program) {
  // The order of the two passes matters, as the second also doubles the backslashes the first one
  // added. A "$" in the path becomes "\$" and then "\\$"; a single backslash ends up as four.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      // A single percent sign would start a field code in Exec, such as %f, so a literal one is
      // doubled.
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

// A line "Hidden=true" (blanks around the "=" allowed).
bool says_hidden(std::string_view entry) {
  // The carriage return is trimmed at the end only, for files whose lines end in CR LF.
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  while (!entry.empty()) {
    std::string_view line = entry.substr(0, entry.find('\n'));
    // Drops the line and its newline; the min covers a last line without one, where the line's
    // size plus one would pass the end of the text.
    entry.remove_prefix(std::min(entry.size(), line.size() + 1));
    auto eq = line.find('=');
    // Both sides must match exactly, so "#Hidden=true" and "Hidden=True" do not count.
    if (eq != std::string_view::npos && trim(line.substr(0, eq)) == "Hidden" && trim(line.substr(eq + 1)) == "true")
      return true;
  }
  return false;
}

// Writes the chosen file in place, created or replaced, as the user's own
// file (the umask decides its mode).
Status<std::string> write_user_file(const fs::path& file, std::string_view bytes) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs the hub starts in the
  // meantime.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(os_error::last());
  auto written = files::write_all(fd, bytes);
  // Some file systems report a failed write only on close, so its result counts too; an error from
  // the write itself comes first and is kept.
  if (::close(fd) != 0 && written) return Err(os_error::last());
  return written;
}

}  // namespace

Status<int> start_detached(app::App& app, process::SpawnOptions options) {
  // Set here for every caller, whatever grouping the options came with, so the program does not
  // share the hub's session.
  options.grouping = process::Grouping::NewSession;
  auto child = process::spawn(options);
  if (!child) return Err(child.error().os_error);
  // The child is waited for in the background: the caller goes on at once, and the ended process
  // does not stay behind as a zombie.
  process::reap_in_background(app.runtime().io().get_executor(), std::move(*child));
  return Ok{};
}

runtime::Task<Answer> pick_folder(app::App& app, Args args) {
  // A reference into args, which the coroutine owns by value, so it does not depend on the
  // caller's copy.
  auto& title = std::get<std::optional<std::string>>(args[0]);
  app::DialogRequest request{.kind = app::DialogKind::PickFolder,
                             .title = title ? *title : std::string(kDefaultFolderTitle),
                             .filter = std::nullopt,
                             .proposed_name = {}};
  co_return path_answer(co_await app::choose_path(app, std::move(request)));
}

runtime::Task<Answer> pick_file(app::App& app, Args args) {
  app::FileFilter filter{.name = text_arg(args, 1), .patterns = {}};
  // Extensions come without the dot: "json" becomes the pattern "*.json".
  for (const auto& extension : std::get<std::vector<std::string>>(args[2])) filter.patterns.push_back("*." + extension);
  app::DialogRequest request{
      .kind = app::DialogKind::PickFile, .title = text_arg(args, 0), .filter = std::move(filter), .proposed_name = {}};
  co_return path_answer(co_await app::choose_path(app, std::move(request)));
}

runtime::Task<Answer> save_text_file(app::App& app, Args args) {
  // Always the JSON filter, whatever the proposed name says.
  app::DialogRequest request{.kind = app::DialogKind::SaveFile,
                             .title = text_arg(args, 0),
                             .filter = app::FileFilter{"JSON", {"*.json"}},
                             .proposed_name = text_arg(args, 1)};
  auto chosen = co_await app::choose_path(app, std::move(request));
  // No choice ends the command before anything is written.
  if (!chosen) co_return answer("null");
  std::string contents = std::move(std::get<std::string>(args[2]));
  // File work may block, so it runs on the pool. The captures by reference hold because this
  // coroutine, which owns both, waits for the result.
  auto saved = co_await runtime::on_pool(app.runtime().pool(), [&] { return write_user_file(*chosen, contents); });
  if (!saved) co_return reject("Could not save " + path_text(*chosen) + ": " + saved.error());
  co_return path_answer(chosen);
}

// Autostart is on when the entry exists and does not say Hidden=true, the desktop entry way of
// switching one off without deleting it. A missing file is a plain "off"; another read error is
// rejected, so the page does not take it for a setting.
Answer autostart_get(app::App&, Args&) {
  auto entry = files::read_detailed(autostart_file());
  if (!entry) {
    if (entry.error().kind == files::ReadError::kMissing) return answer("false");
    return reject(os_error::text(entry.error().os_error));
  }
  return answer(says_hidden(*entry) ? "false" : "true");
}

Answer autostart_set(app::App&, Args& args) {
  const fs::path file = autostart_file();
  if (!std::get<bool>(args[0])) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so switching off twice succeeds.
    fs::remove(file, ec);
    return ec ? reject(os_error::text(ec.value())) : answer("null");
  }
  std::error_code ec;
  // A program replaced while it runs (a package upgrade) reads back with
  // the kernel's " (deleted)"; the entry names the file now in its place.
  fs::path program = platform::without_deleted_mark(fs::read_symlink("/proc/self/exe", ec));
  if (ec) return reject(os_error::text(ec.value()));
  // --hidden makes the start at login go without showing the main window. The entry has no Hidden
  // line, so autostart_get reads it back as on.
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Tessivar Hub\nExec=" + exec_argument(program.native()) + " --hidden\n";
  auto written = files::write(file, entry, {.temp = files::TempName::kAppend, .mode = 0644});
  return written ? answer("null") : reject(written.error());
}

Status<std::string> open_link(app::App& app, std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://127.0.0.1:"))
    return Err(std::string("Only https links can be opened."));
  auto opened = open_with_desktop(app, std::string(url));
  if (!opened) return Err("Could not open the browser: " + os_error::text(opened.error()));
  return Ok{};
}

// Returns nothing to its caller: the outcome, opened or refused, is told on stderr only.
void leave_main_view(app::App& app, std::string_view url) {
  // Made for the log lines alone, redacted first and then with control characters escaped;
  // open_link gets the address unchanged.
  const std::string shown = net::escape_controls(net::redact(url));
  auto opened = open_link(app, url);
  if (opened) {
    std::fprintf(stderr, "main view: opened %s in the browser\n", shown.c_str());
    return;
  }
  std::fprintf(stderr, "main view: not loaded: %s: %s\n", shown.c_str(), opened.error().c_str());
}

Answer open_url(app::App& app, Args& args) {
  auto opened = open_link(app, text_arg(args, 0));
  return opened ? answer("null") : reject(opened.error());
}

Answer open_logs(app::App& app, Args&) {
  const fs::path logs = paths::logs_dir();
  // The folder may not exist yet, and a failure to open it would not be seen once xdg-open has
  // started.
  if (auto made = files::create_folders(logs); !made) return reject(made.error());
  auto opened = open_with_desktop(app, file_uri(logs));
  return opened ? answer("null") : reject(os_error::text(opened.error()));
}

Answer open_notices(app::App& app, Args&) {
  auto resources = resource_dir();
  // Checked beforehand because a started xdg-open reports nothing back about a missing file. A
  // symbolic link in the file's place is accepted.
  if (!resources || !platform::is_regular_file(*resources / "THIRD_PARTY_NOTICES.txt", platform::LastLink::Follow))
    return reject("The license file is missing from this installation.");
  auto opened = open_with_desktop(app, file_uri(*resources / "THIRD_PARTY_NOTICES.txt"));
  return opened ? answer("null") : reject("Could not open the license file: " + os_error::text(opened.error()));
}

// Answers null even when there is no main window, as show_hub then just returns.
Answer show_window(app::App& app, Args&) {
  show_hub(app);
  return answer("null");
}

Answer initial_screen(app::App&, Args&) {
  // Taking the screen empties the slot, so a page that loads again and asks once more gets null
  // and is not sent there a second time.
  auto screen = take_start_screen();
  return answer(screen ? json::string_text(*screen) : "null");
}

// The chat page picks its path style by this; this build runs on Linux.
Answer chat_env_info(app::App&, Args&) { return answer("{\"platform\":\"linux\"}"); }

Answer windows_notifications(app::App&, Args&) {
  std::vector<platform::NotificationApp> apps;
  apps.reserve(kNotificationApps.size());
  for (const auto& row : kNotificationApps) {
    std::string settings_id(row.id);
    // The switches are looked up under ids with dashes for dots: com.tessivar.hub becomes
    // com-tessivar-hub.
    std::replace(settings_id.begin(), settings_id.end(), '.', '-');
    apps.push_back({std::move(settings_id), std::string(row.display_name)});
  }
  auto switches = platform::notification_switches(apps);
  // With no notification service on the bus nothing can be shown at all,
  // whatever the switches say.
  switches.system = switches.system && platform::notification_service_present();
  // The object is put together by hand, with append_string quoting each entry and commas only
  // between them; no apps switched off leaves "appsOff":[]. The list is filled in even when system
  // is false.
  std::string out = switches.system ? "{\"system\":true,\"appsOff\":[" : "{\"system\":false,\"appsOff\":[";
  for (std::size_t i = 0; i < switches.apps_off.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, switches.apps_off[i]);
  }
  return answer(out + "]}");
}

// The desktop's notification settings: GNOME's panel, the one this build
// knows how to open.
constexpr std::string_view kNotificationSettings = "gnome-control-center";

Answer notification_settings_known(app::App&, Args&) {
  // Looks for the program on each call without starting it, so one installed while the hub runs is
  // found at the next ask.
  return answer(process::find_on_path(std::string(kNotificationSettings)) ? "true" : "false");
}

Answer open_notification_settings(app::App& app, Args&) {
  process::SpawnOptions options;
  options.program = kNotificationSettings;
  options.args = {"notifications"};
  auto opened = start_detached(app, std::move(options));
  return opened ? answer("null") : reject(os_error::text(opened.error()));
}

}  // namespace tessivar::main
