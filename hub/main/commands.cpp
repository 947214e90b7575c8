// The engine and app commands, and the table of every command's row.
#include "main/command_table.hpp"

#include "base/os_error.hpp"
#include "connect/connect.hpp"
#include "installs/installs.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "main/main.hpp"
#include "platform/spawn.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdlib>
#include <exception>
#include <utility>

namespace tessivar::main {

namespace asio = boost::asio;

namespace {

// The records the page reads keep their declared order.
void put_text(json::Writer& out, std::string_view key, std::string_view value) {
  // The writer takes key and value as separate calls, so each helper here writes both and a record
  // can't end up with a key alone.
  out.key(key);
  out.string(value);
}

// A missing value is written as null and its key is kept, so the page finds the same keys in every
// record of a kind.
void put_optional_text(json::Writer& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) return put_text(out, key, *value);
  out.key(key);
  out.null();
}

void put_bool(json::Writer& out, std::string_view key, bool value) {
  out.key(key);
  out.boolean(value);
}

// A compact object whose keys `fill` writes.
template <class F>
std::string object_text(F&& fill) {
  // The writer appends into this string, so the string is declared first and outlives it. It is
  // complete only after end_object.
  std::string text;
  json::Writer out(text, false);
  out.begin_object();
  fill(out);
  out.end_object();
  return text;
}

// Holds the engine's secret, which the page needs for its own requests to the base address; the
// result should not go into a log.
std::string connection_json(const connect::EngineConnection& c) {
  return object_text([&](json::Writer& out) {
    put_text(out, "baseUrl", c.base_url);
    put_text(out, "secret", c.secret);
    put_text(out, "app", c.app);
  });
}

// Three states come out of one lookup. Not installed: installed false, version null, devCopy
// false. A development copy: installed true, version null, devCopy true. A registered install of
// 1.2.0: installed true, version "1.2.0", devCopy false.
std::string app_row_json(const installs::AppEntry& app) {
  auto found = installs::find_installed(app);
  // An empty version is the mark find_installed leaves on a development copy; it must not reach
  // the page as an empty version text.
  const bool dev_copy = found && found->version.empty();
  return object_text([&](json::Writer& out) {
    put_text(out, "id", app.id);
    put_bool(out, "installed", found.has_value());
    put_optional_text(out, "version", found && !dev_copy ? std::optional(found->version) : std::nullopt);
    // The test of found comes first, as there is no program path to ask about without an install.
    put_bool(out, "running", found && installs::is_running(found->exe));
    put_bool(out, "devCopy", dev_copy);
  });
}

// The date is read from the server as pub_date but goes to the page as pubDate, so the two
// spellings must not be unified in one place only.
std::string release_json(const installs::ReleaseInfo& r) {
  return object_text([&](json::Writer& out) {
    put_text(out, "version", r.version);
    put_optional_text(out, "notes", r.notes);
    put_optional_text(out, "pubDate", r.pub_date);
    put_text(out, "url", r.url);
    put_text(out, "signature", r.signature);
  });
}

// The hub's install reports go to the page as hub:install.
class PageInstallEvents final : public installs::InstallEvents {
 public:
  void hub_install(const std::string& payload) override { emit("hub:install", payload); }
};

// ---- the bodies ----

runtime::Task<Answer> engine_connection(app::App&, Args) {
  // While the engine is marked as stopped, it is only probed. ensure_running would start it again
  // just because the page asked for the connection.
  if (connect::is_stopped()) {
    auto running = co_await connect::probe("hub");
    if (!running) co_return reject(running.error());
    // A successful probe that found no engine. The text is a fixed word and not a sentence, so the
    // page can compare it; rewording it changes what the page receives.
    if (!*running) co_return reject("ENGINE_STOPPED");
    co_return answer(connection_json(**running));
  }
  auto connection = co_await connect::ensure_running("hub");
  if (!connection) co_return reject(connection.error());
  co_return answer(connection_json(*connection));
}

Answer engine_set_stopped(app::App&, Args& args) {
  auto done = connect::set_stopped(std::get<bool>(args[0]));
  return done ? answer("null") : reject(done.error());
}

runtime::Task<Answer> apps_state(app::App& app, Args) {
  std::string rows;
  // An exception anywhere in the pool work turns into an empty list and not a rejection. Rows is
  // assigned only from a finished run, so the page never gets half a list.
  try {
    // For each app, the lookup searches for an install and may then go through the running
    // processes. That can block, so it runs on the pool while this coroutine waits.
    rows = co_await runtime::on_pool(app.runtime().pool(), [] {
      std::string out = "[";
      for (const auto& entry : installs::apps()) {
        // The text starts as "[", so a size above 1 means a row is already there and a comma is
        // due.
        if (out.size() > 1) out += ',';
        out += app_row_json(entry);
      }
      return out + "]";
    });
  } catch (const std::exception&) { rows = "[]"; }
  co_return answer(std::move(rows));
}

Answer app_installed(app::App&, Args& args) {
  auto entry = installs::app_by_id(text_arg(args, 0));
  // An unknown id is answered with false and not rejected. A development copy counts as installed,
  // since find_installed returns it too.
  return answer(entry && installs::find_installed(*entry) ? "true" : "false");
}

runtime::Task<Answer> app_latest(app::App&, Args args) {
  auto latest = co_await installs::latest_release(text_arg(args, 0));
  if (!latest) co_return reject(latest.error());
  // No release is a success answered as null; only a failed check is a rejection.
  co_return answer(*latest ? release_json(**latest) : "null");
}

runtime::Task<Answer> install_app(app::App& app, Args args) {
  // InstallContext keeps a reference to this object, so it has to live in the coroutine's frame
  // until the install has ended.
  PageInstallEvents events;
  // The clock and the engine waits are left at the defaults of InstallContext.
  auto version = co_await installs::install_app({events, app.runtime().pool()}, text_arg(args, 0));
  if (!version) co_return reject(version.error());
  co_return answer(json::string_text(*version));
}

Answer installs_active(app::App&, Args&) { return answer(installs::installs_active()); }

// The folder the terminal opens in: the profile folder, else HOME, else ".".
std::string start_folder() {
  // The first variable that is set wins, so HOME is used only where USERPROFILE is not set.
  for (const char* name : {"USERPROFILE", "HOME"})
    if (const char* v = std::getenv(name)) return v;
  return ".";
}

Answer open_app(app::App& app, Args& args) {
  auto entry = installs::app_by_id(text_arg(args, 0));
  // An unknown id and an app that is not installed both end as an empty result here, and so share
  // one text below.
  auto found = entry ? installs::find_installed(*entry) : std::nullopt;
  if (!found) return reject("This app is not installed.");
  process::SpawnOptions options;
  std::string_view lead = "Could not open the app: ";
  // The command-line app runs in the system's terminal, in the profile
  // folder. Without a terminal program there is no console to fall back
  // to, so that is the failure.
  if (entry->id == "shellet") {
    options.program = "x-terminal-emulator";
    // The program path is an element of its own, so a path with spaces needs no quoting at this
    // point.
    options.args = {"-e", found->exe.string()};
    options.cwd = start_folder();
    lead = "Could not open a terminal: ";
  } else {
    options.program = found->exe;
  }
  // Nothing waits for the program, so the null answered below says only that it was started. The
  // lead text chosen above tells the user whether the app or the terminal failed.
  auto started = start_detached(app, std::move(options));
  if (!started) return reject(std::string(lead) + os_error::text(started.error()));
  return answer("null");
}

// The inner quotes belong to the value: answer expects JSON, and the bare word would break the
// reply.
Answer release_channel(app::App&, Args&) { return answer("\"stable\""); }

// The position of an entry in these lists is the index its command body reads, so reordering one
// means changing the body too. They are constants of the file because each Row holds only a span
// over them.
constexpr std::array<ArgSpec, 1> kIdArg{{{"id", ArgKind::Text}}};
constexpr std::array<ArgSpec, 1> kStoppedArg{{{"stopped", ArgKind::Boolean}}};
// The one optional argument: the key may be left out or be null, and the body gets an empty
// optional either way.
constexpr std::array<ArgSpec, 1> kTitleArg{{{"title", ArgKind::OptionalText}}};
constexpr std::array<ArgSpec, 3> kPickFileArgs{
    {{"title", ArgKind::Text}, {"filterName", ArgKind::Text}, {"extensions", ArgKind::TextList}}};
constexpr std::array<ArgSpec, 3> kSaveArgs{
    {{"title", ArgKind::Text}, {"defaultName", ArgKind::Text}, {"contents", ArgKind::Text}}};
constexpr std::array<ArgSpec, 1> kEnabledArg{{{"enabled", ArgKind::Boolean}}};
constexpr std::array<ArgSpec, 1> kUrlArg{{{"url", ArgKind::Text}}};
// Value accepts JSON of whatever type, null included, but the key itself must be present.
constexpr std::array<ArgSpec, 2> kSaveChatArgs{{{"id", ArgKind::Text}, {"conversation", ArgKind::Value}}};
constexpr std::array<ArgSpec, 2> kImportArgs{{{"id", ArgKind::Text}, {"path", ArgKind::Text}}};
constexpr std::array<ArgSpec, 3> kChatFsArgs{
    {{"root", ArgKind::Text}, {"op", ArgKind::Text}, {"args", ArgKind::Value}}};
constexpr std::array<ArgSpec, 1> kRootArg{{{"root", ArgKind::Text}}};
constexpr std::array<ArgSpec, 2> kPeekArgs{{{"root", ArgKind::Text}, {"path", ArgKind::Text}}};
constexpr std::array<ArgSpec, 3> kOpenArgs{
    {{"root", ArgKind::Text}, {"path", ArgKind::Text}, {"reveal", ArgKind::Boolean}}};
constexpr std::array<ArgSpec, 1> kTabArg{{{"tab", ArgKind::Text}}};
constexpr std::array<ArgSpec, 2> kTabOpenArgs{{{"tab", ArgKind::Text}, {"url", ArgKind::Text}}};
constexpr std::array<ArgSpec, 2> kTabNavArgs{{{"tab", ArgKind::Text}, {"action", ArgKind::Text}}};
constexpr std::array<ArgSpec, 6> kTabBoundsArgs{{{"tab", ArgKind::Text},
                                                 {"x", ArgKind::Number},
                                                 {"y", ArgKind::Number},
                                                 {"width", ArgKind::Number},
                                                 {"height", ArgKind::Number},
                                                 {"visible", ArgKind::Boolean}}};
constexpr std::array<ArgSpec, 3> kTabActArgs{{{"tab", ArgKind::Text}, {"op", ArgKind::Text}, {"args", ArgKind::Value}}};

// Shortest name first: the matcher finds a length's rows side by side.
constexpr std::array<Row, 42> kRows{{
    {"chat_fs", kChatFsArgs, chat_fs, nullptr},
    {"open_app", kIdArg, open_app, nullptr},
    {"open_url", kUrlArg, open_url, nullptr},
    {"pick_file", kPickFileArgs, nullptr, pick_file},
    {"open_logs", {}, open_logs, nullptr},
    {"chat_list", {}, chat_list, nullptr},
    {"chat_load", kIdArg, chat_load, nullptr},
    {"chat_save", kSaveChatArgs, chat_save, nullptr},
    {"chat_desk", kRootArg, chat_desk, nullptr},
    {"chat_peek", kPeekArgs, chat_peek, nullptr},
    {"chat_open", kOpenArgs, chat_open, nullptr},
    {"open_chat", {}, nullptr, open_chat},
    {"apps_state", {}, nullptr, apps_state},
    {"app_latest", kIdArg, nullptr, app_latest},
    {"chat_delete", kIdArg, chat_delete, nullptr},
    {"chat_import", kImportArgs, chat_import, nullptr},
    {"install_app", kIdArg, nullptr, install_app},
    {"pick_folder", kTitleArg, nullptr, pick_folder},
    {"show_window", {}, show_window, nullptr},
    {"open_notices", {}, open_notices, nullptr},
    {"app_installed", kIdArg, app_installed, nullptr},
    {"autostart_get", {}, autostart_get, nullptr},
    {"autostart_set", kEnabledArg, autostart_set, nullptr},
    {"chat_env_info", {}, chat_env_info, nullptr},
    {"initial_screen", {}, initial_screen, nullptr},
    {"chat_workspace", kIdArg, chat_workspace, nullptr},
    {"save_text_file", kSaveArgs, nullptr, save_text_file},
    {"chat_pick_files", {}, nullptr, chat_pick_files},
    {"release_channel", {}, release_channel, nullptr},
    {"installs_active", {}, installs_active, nullptr},
    {"chat_pick_folder", {}, nullptr, chat_pick_folder},
    {"chat_browser_nav", kTabNavArgs, chat_browser_nav, nullptr},
    {"chat_browser_url", kTabArg, chat_browser_url, nullptr},
    {"chat_browser_act", kTabActArgs, nullptr, chat_browser_act},
    {"chat_browser_open", kTabOpenArgs, nullptr, chat_browser_open},
    {"engine_connection", {}, nullptr, engine_connection},
    {"engine_set_stopped", kStoppedArg, engine_set_stopped, nullptr},
    {"chat_browser_close", kTabArg, chat_browser_close, nullptr},
    {"chat_browser_bounds", kTabBoundsArgs, chat_browser_bounds, nullptr},
    {"windows_notifications", {}, windows_notifications, nullptr},
    {"open_notification_settings", {}, open_notification_settings, nullptr},
    {"notification_settings_known", {}, notification_settings_known, nullptr},
}};

// The dispatcher keeps just a first index and a count for each length, so rows of one length must
// be neighbours. With lengths 7, 8, 7 it would store first 0 and count 2 for length 7, look at
// rows 0 and 1, and never find row 2. The order among rows of equal length is free.
constexpr bool sorted_by_length() {
  for (std::size_t i = 1; i < kRows.size(); ++i)
    if (kRows[i - 1].name.size() > kRows[i].name.size()) return false;
  return true;
}
// Makes a misplaced row a build error, where otherwise its command would be reported as not found
// at run time.
static_assert(sorted_by_length(), "the rows run from the shortest name to the longest");

}  // namespace

// The table is a constant with static storage, so the span, and the row pointers match_command
// takes from it, stay valid while the process runs.
std::span<const Row> command_rows() { return kRows; }

}  // namespace tessivar::main
