// The page permission check as one table, then the operations the page
// calls through the bridge's dispatcher on the recording application.
#include "config/config.hpp"
#include "config/permissions.hpp"
#include "main_rig.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tessivar::testing {
namespace {

using config::Content;

// Checks the page permission table by itself, then the same operations on their way through the
// dispatcher, and last the build context that carries the table. The first test hands
// config::check a name and a caller, so no operation runs. The second sends commands with
// call_page to one RecordingApp, whose log shows what reached the window or the desktop. Its cases
// share that app, so they run in a fixed order and each one sees the state the earlier ones left.
// The third test ties the two together: the window label and the table in the context are the ones
// the check relies on.
TEST(PagePermissions, TheTableGrantsShellOperationsToTheMainPageOnly) {
  const config::PagePermissions& table = config::page_permissions();
  // The count is exact: granting or withdrawing one operation means changing this number and the
  // one for the distinct names below.
  EXPECT_EQ(table.granted.size(), 120u);
  EXPECT_TRUE(table.denied.empty());
  // The table speaks of "plugin:" names only. A hub command is therefore judged by its caller
  // alone, which is why even "no_such_command" passes from the main page.
  EXPECT_FALSE(table.lists_hub_commands);
  std::set<std::string_view> names;
  for (const auto& p : table.granted) {
    names.insert(p.name);
    EXPECT_TRUE(p.name.starts_with("plugin:")) << p.name;
    EXPECT_EQ(p.grant.content, Content::Local) << p.name;
    EXPECT_EQ(std::vector<std::string_view>(p.grant.windows.begin(), p.grant.windows.end()),
              std::vector<std::string_view>{"main"})
        << p.name;
    // No webview is named, and a tab sits in window "main" too. For a granted name it is the Local
    // content rule that keeps the tab out.
    EXPECT_TRUE(p.grant.webviews.empty()) << p.name;
  }
  EXPECT_EQ(names.size(), 120u) << "no name twice";

  // The fields are window, webview and content. Each refused caller differs from this one in its
  // own way: the tab in webview and content, the chat file in content alone, the other window in
  // its labels while its content stays Local.
  const config::Caller page{"main", "main", Content::Local};
  const config::Caller tab{"main", "chat-browser-3", Content::Remote};
  const config::Caller chat_file{"main", "main", Content::Remote};  // a chat file document counts as remote
  const config::Caller other_window{"other", "other", Content::Local};
  // Names must match exactly, in case and in plugin: "plugin:app|version" passes, while
  // "plugin:app|Version" and "plugin:window|version" are refused.
  const struct {
    std::string name;
    config::Caller caller;
    bool passes;
  } cases[] = {
      // What the page calls, and hub commands, from the main page.
      {"plugin:app|version", page, true},
      {"plugin:event|listen", page, true},
      {"plugin:event|unlisten", page, true},
      {"plugin:window|set_theme", page, true},
      {"plugin:window|set_background_color", page, true},
      {"plugin:window|is_maximized", page, true},
      {"plugin:window|minimize", page, true},
      {"plugin:window|toggle_maximize", page, true},
      {"plugin:window|close", page, true},
      {"plugin:window|start_dragging", page, true},
      {"plugin:window|internal_toggle_maximize", page, true},
      {"plugin:notification|is_permission_granted", page, true},
      {"plugin:notification|request_permission", page, true},
      {"plugin:notification|notify", page, true},
      {"plugin:updater|check", page, true},
      {"plugin:updater|download_and_install", page, true},
      {"plugin:process|restart", page, true},
      {"engine_connection", page, true},
      {"chat_browser_act", page, true},
      {"no_such_command", page, true},  // the check passes; the dispatcher finds none
      // Never granted, also for the main page.
      {"plugin:window|show", page, false},
      {"plugin:window|set_focus", page, false},
      {"plugin:window|set_title", page, false},
      {"plugin:dialog|open", page, false},
      {"plugin:dialog|save", page, false},
      {"plugin:dialog|message", page, false},
      {"plugin:autostart|enable", page, false},
      {"plugin:autostart|is_enabled", page, false},
      {"plugin:process|exit", page, false},
      {"plugin:window|version", page, false},
      {"plugin:app|Version", page, false},
      // A tab or a chat file document: nothing at all.
      {"plugin:app|version", tab, false},
      {"plugin:window|set_theme", tab, false},
      {"engine_connection", tab, false},
      {"open_url", tab, false},
      {"plugin:app|version", chat_file, false},
      {"engine_connection", chat_file, false},
      {"plugin:app|version", other_window, false},
  };
  for (const auto& c : cases) {
    auto checked = config::check(table, c.name, c.caller);
    EXPECT_EQ(static_cast<bool>(checked), c.passes) << c.name << " from " << c.caller.webview;
    // The text is compared only when a refusal was both expected and given, since a check that
    // passed holds no error to read. A mismatch has already been reported by the line above.
    if (!c.passes && !checked) EXPECT_EQ(checked.error(), "Command " + c.name + " not allowed by ACL");
  }
}

TEST(PageOperations, TheCalledOperationsReachTheWindowAndRefusalsKeepTheirTexts) {
  RecordingApp app;
  // Three refusals are told apart here. "not allowed by ACL" comes from the permission check, "not
  // found" means the check passed but no handler exists, and "invalid args" or "window not found"
  // come from an operation that was reached.
  const struct {
    std::string name;
    // A case written with {} holds a JSON null, which the loop turns into an empty object before
    // the call.
    nlohmann::json args;
    main::Answer answer;
    // Only the lines this one command adds; queries and refusals add none. A colour without alpha
    // is logged as opaque: "#f7f6f3" gives 247 246 243 255, while the list form keeps its own
    // fourth number, 200.
    std::vector<std::string> log;
  } cases[] = {
      {"plugin:app|version", {}, value("\"0.1.45\""), {}},
      {"plugin:window|set_theme", {{"label", "main"}, {"value", "light"}}, value("null"), {"theme light"}},
      {"plugin:window|set_theme", {{"label", "main"}, {"value", "dark"}}, value("null"), {"theme dark"}},
      {"plugin:window|set_theme", {{"label", "main"}, {"value", nullptr}}, value("null"), {"theme system"}},
      {"plugin:window|set_theme",
       {{"label", "main"}, {"value", "blue"}},
       rejected("invalid args `value` for command `set_theme`: unknown theme \"blue\""),
       {}},
      {"plugin:window|set_background_color",
       {{"label", "main"}, {"value", "#f7f6f3"}},
       value("null"),
       {"background 247 246 243 255"}},
      {"plugin:window|set_background_color",
       {{"label", "main"}, {"value", {14, 14, 13, 200}}},
       value("null"),
       {"background 14 14 13 200"}},
      {"plugin:window|set_background_color",
       {{"label", "main"}, {"value", "#zz0000"}},
       rejected("invalid args `value` for command `set_background_color`: expected a colour"),
       {}},
      {"plugin:window|is_maximized", {{"label", "main"}}, value("false"), {}},
      {"plugin:window|toggle_maximize", {{"label", "main"}}, value("null"), {"toggle_maximize"}},
      {"plugin:window|is_maximized", {{"label", "main"}}, value("true"), {}},
      {"plugin:window|internal_toggle_maximize", {{"label", "main"}}, value("null"), {"toggle_maximize"}},
      {"plugin:window|minimize", {{"label", "main"}}, value("null"), {"minimize"}},
      {"plugin:window|start_dragging", {{"label", "main"}}, value("null"), {"start_dragging"}},
      {"plugin:window|close", {{"label", "main"}}, value("null"), {"close"}},
      {"plugin:window|close", {{"label", "other"}}, rejected("window not found"), {}},
      {"plugin:notification|is_permission_granted", {}, value("true"), {}},
      {"plugin:notification|request_permission", {}, value("\"granted\""), {}},
      {"plugin:notification|notify",
       {{"options", {{"title", "Done"}, {"body", "The model is ready."}}}},
       value("null"),
       {"notify Done | The model is ready."}},
      // Granted, but the page never calls it: no handler.
      {"plugin:window|title", {{"label", "main"}}, rejected("Command plugin:window|title not found"), {}},
      {"plugin:window|show", {{"label", "main"}}, rejected("Command plugin:window|show not allowed by ACL"), {}},
      {"plugin:process|exit", {}, rejected("Command plugin:process|exit not allowed by ACL"), {}},
  };
  for (const auto& c : cases) {
    // The log grows over all cases, so its length is noted first and only the tail compared.
    // "theme light" is entry 0, so the "dark" case starts at 1 and sees just its own line.
    const std::size_t before = app.log().size();
    EXPECT_EQ(call_page(app, command(c.name, c.args.is_null() ? nlohmann::json::object() : c.args)), c.answer)
        << c.name;
    auto log = app.log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), c.log) << c.name;
  }
  // From a browser tab even the version is refused, and nothing runs.
  const config::Caller tab{"main", "chat-browser-1", Content::Remote};
  // The label argument still says "main", but the caller decides, not the arguments.
  EXPECT_EQ(call_page(app, command("plugin:window|minimize", {{"label", "main"}}), tab),
            rejected("Command plugin:window|minimize not allowed by ACL"));
  EXPECT_EQ(call_page(app, command("release_channel"), tab), rejected("Command release_channel not allowed by ACL"));
  // The last table case that logs anything is the notification, so it must still be the newest
  // entry. A logging case added after it changes this line too.
  EXPECT_EQ(app.log().back(), "notify Done | The model is ready.");
  // A notification the desktop could not show is refused with its reason.
  app.notify_failure = "The notification could not be shown: nobody shows notifications";
  EXPECT_EQ(call_page(app, command("plugin:notification|notify", {{"options", {{"title", "T"}, {"body", "B"}}}})),
            rejected("The notification could not be shown: nobody shows notifications"));
}

TEST(ShellContext, TheContextIsTheBuildsConstants) {
  const config::Context context = config::build_context();
  EXPECT_EQ(context.identity.version, "0.1.45");
  EXPECT_EQ(context.identity.identifier, "com.tessivar.hub");
  // Every grant names the window "main", so renaming this label would take the page's operations
  // away.
  EXPECT_EQ(context.main_window.label, "main");
  EXPECT_EQ(context.main_window.title, "Tessivar Hub");
  EXPECT_EQ(context.main_window.width, 1180);
  EXPECT_EQ(context.main_window.min_height, 620);
  EXPECT_FALSE(context.main_window.visible);
  EXPECT_FALSE(context.main_window.decorated);
  EXPECT_EQ(context.main_window.background, (config::Rgba{14, 14, 13, 255}));
  EXPECT_EQ(context.front.dev_url, "http://localhost:48485/");
  EXPECT_FALSE(context.front.use_dev_url) << "the test build loads the embedded page";
  // With use_dev_url false, start() gives the embedded address although dev_url is filled in.
  EXPECT_EQ(context.front.start(), "tessivar://hub/");
  // Compared by address: the context must point at the one shared table, not at an equal copy.
  EXPECT_EQ(context.permissions, &config::page_permissions());
  EXPECT_EQ(context.assets, &assets::embedded());
}

}  // namespace
}  // namespace tessivar::testing
