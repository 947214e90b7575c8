// chat_browser: the chat screen's browser tabs and the page kit. A tab is
// the child web view labelled "chat-browser-<tab>" over the main page; the
// hub keeps no table of tabs and looks each one up again by label. Owns the
// tab commands, the own-page rule, the navigation guard and the other tab
// handlers, the key script and the page kit that runs one step in a page.
#pragma once

#include "app/app.hpp"
#include "base/result.hpp"
#include "runtime/awaitable_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::chat_browser {

// The actions the browser shortcuts give back to the chat screen.
bool is_key_action(std::string_view action);

// The tab of that id, or null; an invalid id is no tab. Main loop only.
app::WebView* find_tab(app::App& app, std::string_view tab);
// 1 to 24 of a-z, 0-9 and "-".
bool valid_tab_id(std::string_view tab);

// Whether the address is one of the hub's own pages: the chat file scheme's,
// the app scheme's and the shell's hosts, or the development address.
bool is_own_page(std::string_view url, std::optional<std::string_view> dev_url);
// http or https, and not an own page.
bool is_web_page(std::string_view url, std::optional<std::string_view> dev_url);

// The address text a tab would open, in the parser's written form, or the
// refusal; no tab is touched.
Result<std::string, std::string> check_address(std::string_view tab, std::string_view url,
                                               std::optional<std::string_view> dev_url);

// Opens the address in the tab, creating the tab hidden when it is new.
// Main loop only.
Result<std::string, std::string> open(app::App& app, std::string_view tab, std::string_view url,
                                      std::optional<std::string_view> dev_url);
// Places and shows the tab, or hides it. Main loop only.
Status<std::string> set_bounds(app::App& app, std::string_view tab, double x, double y, double width, double height,
                               bool visible);
// "back", "forward", "reload" or "stop". Main loop only.
Status<std::string> navigate_history(app::App& app, std::string_view tab, std::string_view action);
// The current address in written form, "" without one. Main loop only.
std::string current_url(app::App& app, std::string_view tab);
// Main loop only; a missing tab is no failure.
Status<std::string> close(app::App& app, std::string_view tab);

// The tab's five handlers and its shortcut handler, each holding what it needs.
app::ChildWebView tab_view(app::App& app, std::string_view tab, std::string url, std::string nonce,
                           std::optional<std::string> dev_url);

// A fresh tab nonce: 16 lower-case hexadecimal digits.
std::string new_nonce();
// The key script with the nonce put in.
std::string key_script(std::string_view nonce);

// ---- the page kit ----

// The kit as the hub carries it, and the script of one call around it.
std::string_view page_kit();
std::string call_script(std::string_view op, const nlohmann::json& args);

// Runs a script in the tab's page; `done` gets the JSON text of its value at
// most once, or is let go without a call. The error is the shell's refusal.
using ScriptRunner =
    std::function<Status<std::string>(const std::string& script, std::function<void(std::string)> done)>;

inline constexpr std::chrono::milliseconds kActLimit{10'000};

// One step of the kit through `run`: the kit's JSON answer (compact, keys
// in order) or the error text.
runtime::Task<Result<std::string, std::string>> act_with(ScriptRunner run, std::string op, nlohmann::json args,
                                                         std::chrono::milliseconds limit = kActLimit);
// act_with in the tab's view, found on the main loop.
runtime::Task<Result<std::string, std::string>> act(app::App& app, std::string tab, std::string op,
                                                    nlohmann::json args);

// Reads the kit's result: exactly one JSON string, whose content is a JSON
// value; an `error` text member is the failure.
Result<std::string, std::string> read_result(std::string_view result);

}  // namespace tessivar::chat_browser
