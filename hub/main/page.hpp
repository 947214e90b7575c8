// main/page: what the hub puts into its main page: the app scheme and its
// placeholder page, the bridge script that defines
// window.__TESSIVAR_HUB__, the event dispatch call, which documents may
// call commands, and the test hook's requests as page scripts.
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace tessivar::main {

// The scheme of the hub's own page: tessivar://hub/<path>.
inline constexpr std::string_view kAppScheme = "tessivar";
inline constexpr std::string_view kAppStart = "tessivar://hub/";

// The page every path of the scheme answers until the front end's assets
// replace it: "Tessivar Hub" and the outcome of engine_connection.
std::string_view placeholder_page();

// Injected at document start into the main view's top frame: invoke(cmd,
// args) posts JSON.stringify({cmd, args, key}) to the "hub" message handler
// and resolves with the value or rejects with the exact error; listen(event,
// handler) answers an id for unlisten(id). The message handler is reachable
// from every frame of the view, the key only from the top frame's script:
// a frame of another origin inside the page cannot call commands.
std::string bridge_script(std::string_view key);

// A fresh bridge key for this run: 32 random hexadecimal digits.
std::string new_bridge_key();

// The script that hands one event to the page's listeners; both texts are
// JSON (the name a string).
std::string event_script(std::string_view name, std::string_view payload);

// Whether a document at `uri` may call commands: the app scheme's pages,
// or those of the development address when the build names one.
bool is_local_document(std::string_view uri, std::string_view dev_url);

// "Command <name> not allowed by ACL", the refusal of any other document.
std::string not_allowed_text(std::string_view name);

// One request line of the test hook as the body of an async page function
// answering the page's JSON text of {"ok", "value"|"error"}:
// {"cmd":..,"args":..} is called through the bridge, {"js":..} run as the
// body. {"events":true} and {"tray":true} are answered by the shell itself.
struct HookScript {
  std::string body;
};
Result<HookScript, std::string> hook_script(std::string_view line);
// Whether the request is {"<flag>": true}.
bool is_hook_request(std::string_view line, std::string_view flag);

}  // namespace tessivar::main
