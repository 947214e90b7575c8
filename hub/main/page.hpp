// main/page: what the hub puts into its main page: the bridge script that
// defines window.__TESSIVAR_HUB__ (with the drag regions and the
// notification object), the event dispatch call, and the test hook's
// requests as page scripts.
#pragma once

#include "app/app.hpp"
#include "base/result.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::main {

// Injected at document start into the main view's top frame, when it holds
// the hub's own page: invoke(cmd,
// args) posts JSON.stringify({cmd, args, key}) to the "hub" message handler
// and resolves with the value or rejects with the exact error; listen(event,
// handler) answers an id for unlisten(id). The message handler is reachable
// from every frame of the view, the key only from the top frame's script:
// a frame of another origin inside the page cannot call commands. A primary
// press on a [data-drag-region] element that is no control moves the
// window, a double click there maximizes or restores it; `Notification`
// becomes one that asks the hub.
std::string bridge_script(std::string_view key);

// A fresh bridge key for this run: 32 random hexadecimal digits.
std::string new_bridge_key();

// The script that hands one event to the page's listeners; both texts are
// JSON (the name a string).
std::string event_script(std::string_view name, std::string_view payload);

// The payload of hub:window-state: {"maximized"}.
std::string window_state_payload(bool maximized);

// The test hook's answer for the main window: {"preferDark","background",
// "maximized"}, the background as "#rrggbbaa".
struct WindowLook {
  bool prefer_dark = false;
  app::Colour background;
  bool maximized = false;
};
std::string window_look_json(const WindowLook& look);

// The test hook's answer for the events sent, each a name and its payload's
// JSON text: [{"name","payload"}], the payloads as they were sent.
using SentEvents = std::vector<std::pair<std::string, std::string>>;
std::string sent_events_json(const SentEvents& events);

// One request line of the test hook as the body of an async page function
// answering the page's JSON text of {"ok", "value"|"error"}:
// {"cmd":..,"args":..} is called through the bridge, {"js":..} run as the
// body, in the view that "view" names (a browser tab's label) or else the
// main page. {"events":true}, {"tray":true}, {"window":true},
// {"dialog":true}, {"menu":true} and {"page":true} are answered by the
// shell itself.
struct HookScript {
  std::string body;
  std::string view = "main";
};
Result<HookScript, std::string> hook_script(std::string_view line);
// Whether the request is {"<flag>": true}.
bool is_hook_request(std::string_view line, std::string_view flag);

}  // namespace tessivar::main
