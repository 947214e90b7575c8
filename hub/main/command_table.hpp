// main/command_table: the rows of the page commands and the reading of
// their arguments. Internal to main: the shell sees only dispatch.hpp.
#pragma once

#include "base/result.hpp"
#include "main/dispatch.hpp"
#include "platform/spawn.hpp"
#include "runtime/awaitable_fwd.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessivar::main {

enum class ArgKind : std::uint8_t { Text, OptionalText, TextList, Value, Number, Boolean };

// What a body gets for each kind, in ArgKind's order.
using ArgValue =
    std::variant<std::string, std::optional<std::string>, std::vector<std::string>, nlohmann::json, double, bool>;
using Args = std::vector<ArgValue>;

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

using InlineBody = Answer (*)(app::App& app, Args& args);
using TaskBody = runtime::Task<Answer> (*)(app::App& app, Args args);

// One command: exactly one of the two bodies is set.
struct Row {
  std::string_view name;
  std::span<const ArgSpec> args;
  InlineBody run_inline = nullptr;
  TaskBody run_task = nullptr;
};

// Every row, shortest name first.
std::span<const Row> command_rows();

// The row of `name`, or null: the rows of its length, then the whole name.
const Row* match_command(std::string_view name);

// The text argument at `i` of a row whose argument there is text.
inline const std::string& text_arg(const Args& args, std::size_t i) { return std::get<std::string>(args[i]); }

// Reads one argument of `command` from the arguments object (null: the call
// carried bytes); the error is the rejection text.
Result<ArgValue, std::string> read_arg(const nlohmann::json* args, std::string_view command, const ArgSpec& spec);

// Every argument of the row in order; the first failure ends the reading.
Result<Args, std::string> read_args(const nlohmann::json* args, const Row& row);

// A rejection with one text, and a value answer.
Answer reject(std::string_view text);
Answer answer(std::string json);

// Starts a program the hub never waits for, in a session of its own, and
// reaps it once it ends; the error is the errno of the failed start.
Status<int> start_detached(app::App& app, process::SpawnOptions options);

// A file:// address of an absolute path, each segment percent-encoded, so
// the opener takes it as one address and a name that begins with "-" is
// never read as an option.
std::string file_uri(const std::filesystem::path& path);
// Opens an address with the desktop's default application (xdg-open).
Status<int> open_with_desktop(app::App& app, std::string address);

// The updater's check and install and the process's restart
// (self_update.cpp); false for any other name.
bool run_update_operation(app::App& app, std::string_view name, const nlohmann::json& args, const Responder& respond);

// The dialog, system and notification commands (system_commands.cpp).
runtime::Task<Answer> pick_folder(app::App& app, Args args);
runtime::Task<Answer> pick_file(app::App& app, Args args);
runtime::Task<Answer> save_text_file(app::App& app, Args args);
Answer autostart_get(app::App& app, Args& args);
Answer autostart_set(app::App& app, Args& args);
Answer open_url(app::App& app, Args& args);
Answer open_logs(app::App& app, Args& args);
Answer open_notices(app::App& app, Args& args);
Answer show_window(app::App& app, Args& args);
Answer initial_screen(app::App& app, Args& args);
Answer chat_env_info(app::App& app, Args& args);
Answer windows_notifications(app::App& app, Args& args);
Answer open_notification_settings(app::App& app, Args& args);
Answer notification_settings_known(app::App& app, Args& args);

// The chat window's commands (chat_commands.cpp).
Answer chat_list(app::App& app, Args& args);
Answer chat_load(app::App& app, Args& args);
Answer chat_save(app::App& app, Args& args);
Answer chat_delete(app::App& app, Args& args);
Answer chat_workspace(app::App& app, Args& args);
Answer chat_import(app::App& app, Args& args);
runtime::Task<Answer> chat_pick_folder(app::App& app, Args args);
runtime::Task<Answer> chat_pick_files(app::App& app, Args args);
runtime::Task<Answer> open_chat(app::App& app, Args args);
Answer chat_fs(app::App& app, Args& args);
Answer chat_desk(app::App& app, Args& args);
Answer chat_peek(app::App& app, Args& args);
Answer chat_open(app::App& app, Args& args);

// The chat screen's browser tabs and page kit (chat_commands.cpp).
runtime::Task<Answer> chat_browser_open(app::App& app, Args args);
Answer chat_browser_bounds(app::App& app, Args& args);
Answer chat_browser_nav(app::App& app, Args& args);
Answer chat_browser_url(app::App& app, Args& args);
Answer chat_browser_close(app::App& app, Args& args);
runtime::Task<Answer> chat_browser_act(app::App& app, Args args);

}  // namespace tessivar::main
