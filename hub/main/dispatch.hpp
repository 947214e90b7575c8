// main/dispatch: the page commands. One table of rows (name, argument
// kinds, inline or task, body) in command_table.hpp; a call is matched by
// its name's length, then the whole name, before anything is read or
// allocated. The shell hands every page call here and answers what this
// leaves unhandled.
#pragma once

#include "app/app.hpp"
#include "config/permissions.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace tessivar::main {

// One answer as JSON text: the value, or the rejection (a JSON string, or
// the object of the commands that reject with one).
struct Answer {
  bool ok = false;
  std::string json;
  bool operator==(const Answer&) const = default;
};

// Answers a call exactly once; from any thread.
using Responder = std::function<void(Answer)>;

struct Call {
  std::string_view name;
  // The arguments object; null when the call carried raw bytes.
  const nlohmann::json* args = nullptr;
  Responder respond;
};

// True when the name is a command: the call is then answered, inline
// before this returns or by the task it started. False leaves the call
// unanswered. Never waits for a task.
bool dispatch_command(app::App& app, Call call);

// "Command <name> not found", the answer to a name that is no command.
std::string not_found_text(std::string_view name);

// One page message, the JSON text {"cmd": <name>, "args": <object>,
// "key": <bridge key>}: refused unless it carries this run's bridge key and
// the page permission check passes for the caller, before any handler;
// then a shell operation ("plugin:...") or a hub command runs, and a name
// that none takes is answered "not found". Arguments that are not an
// object are read as an object without keys.
void handle_page_message(app::App& app, std::string_view message, const config::Caller& caller, std::string_view key,
                         Responder respond);

// The shell operations the page calls, for the main window; false when the
// name is none of them (the call is then unanswered).
bool run_operation(app::App& app, std::string_view name, const nlohmann::json& args, const Responder& respond);

// The page's reply form of an answer: {"ok":true,"value":<json>} or
// {"ok":false,"error":<json>}.
std::string reply_text(const Answer& answer);

}  // namespace tessivar::main
