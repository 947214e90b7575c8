// The hub program under a virtual display with a session bus, against the
// real engine on the test's port and temp home: a hidden start, a second
// launch, a close request, the page's bridge through the test hook, local
// storage across a restart, the tray without a tray host, the file dialogs,
// a drop of files on the main view, and screenshots of the drawn page, a
// dialog and the window after a drop.
#include "base/version.hpp"
#include "main/command_table.hpp"
#include "window_close.hpp"
#include "window_rig.hpp"
#include "xdnd_drop.hpp"

#include <future>

namespace tessivar::testing {
namespace {

TEST_F(HubWindowTest, HiddenStartASecondLaunchACloseRequestAndThePageBridge) {
  Started hub = start_hub({"--hidden"});
  // The embedded page loads hidden; its engine_connection starts the real engine.
  EXPECT_TRUE(engine_listens());
  EXPECT_FALSE(window(true)) << "the window stays unmapped";
  EXPECT_EQ(js("return [document.title, document.documentElement.lang, document.documentElement.dataset.theme]"),
            (nlohmann::json{{"ok", true}, {"value", {"Tessivar Hub", "en", "dark"}}}));
  EXPECT_EQ(js("const [a, b] = await Promise.all(['/', '/index.html'].map((p) => fetch(p).then((r) => r.text())));"
               " return a === b && a.includes('<title>Tessivar Hub</title>')"),
            (nlohmann::json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(hook({{"cmd", "plugin:app|version"}}), (nlohmann::json{{"ok", true}, {"value", "0.1.45"}}));
  EXPECT_EQ(hook({{"cmd", "plugin:window|show"}, {"args", {{"label", "main"}}}}),
            (nlohmann::json{{"ok", false}, {"error", "Command plugin:window|show not allowed by ACL"}}));
  // The page's Notification asks the hub, which grants it.
  EXPECT_TRUE(eventually(
      [&] {
        return js("return Notification.permission") == nlohmann::json{{"ok", true}, {"value", "granted"}};
      },
      10s));
  EXPECT_EQ(js("return await Notification.requestPermission()"), (nlohmann::json{{"ok", true}, {"value", "granted"}}));

  // A page listener, then a second launch: it exits, the first shows its window.
  ASSERT_TRUE(
      js("window.seen = []; window.__TESSIVAR_HUB__.listen('hub:navigate', (e) => window.seen.push(e.payload));"
         " const gone = window.__TESSIVAR_HUB__.listen('hub:visible', () => window.seen.push('never'));"
         " window.__TESSIVAR_HUB__.unlisten(gone);"));
  {
    Started second = start_hub({"--screen=settings"});
    auto status = second.child.wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
  ASSERT_TRUE(eventually([&] { return window(true).has_value(); }, 30s));
  EXPECT_TRUE(eventually(
      [&] {
        return js("return window.seen") == nlohmann::json{{"ok", true}, {"value", {"settings"}}};
      },
      10s));

  // The drawn page, kept in the build tree.
  const fs::path png = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-window.png";
  std::optional<std::size_t> colours;
  EXPECT_TRUE(eventually([&] { return (colours = screenshot(png)) && *colours > 200; }, 30s))
      << "colours on the screen: " << (colours ? std::to_string(*colours) : "no screenshot: " + shot_note);
  EXPECT_TRUE(fs::exists(png));

  // The page's appearance calls reach the window: dark from the start (no
  // stored choice), then light, the system's (the start value, which is
  // light here), and dark again.
  auto window_state = [&](bool dark) {
    return nlohmann::json{{"preferDark", dark}, {"background", dark ? "#0e0e0dff" : "#f7f6f3ff"}, {"maximized", false}};
  };
  EXPECT_EQ(hook({{"window", true}}), window_state(true));
  const struct {
    std::string stored;
    bool dark;
    std::string shot;
  } themes[] = {{"light", false, "hub-window-light.png"}, {"system", false, ""}, {"dark", true, ""}};
  for (const auto& t : themes) {
    EXPECT_EQ(js("localStorage.setItem('tessivar.theme', '" + t.stored +
                 "'); window.dispatchEvent(new CustomEvent('tessivar:appearance')); return 1"),
              (nlohmann::json{{"ok", true}, {"value", 1}}));
    std::optional<nlohmann::json> state;
    EXPECT_TRUE(eventually(
        [&] {
          return (state = hook({{"window", true}})) == window_state(t.dark);
        },
        10s))
        << t.stored << ": " << (state ? state->dump() : "");
    EXPECT_EQ(js("return document.documentElement.dataset.theme"),
              (nlohmann::json{{"ok", true}, {"value", t.dark ? "dark" : "light"}}))
        << t.stored;
    if (t.shot.empty()) continue;
    // The view repaints a moment after the page changed: the shot waits
    // for the theme's canvas colour.
    const fs::path shot = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / t.shot;
    EXPECT_TRUE(eventually(
        [&] { return (colours = screenshot(shot)) && *colours > 200 && last_shot_has(t.dark ? 0x0e0e0d : 0xf7f6f3); },
        30s))
        << "colours on the screen: " << (colours ? std::to_string(*colours) : "no screenshot: " + shot_note);
  }

  // A close request hides the window; the process lives on.
  auto shown = window(true);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(send_close_request(display->display, *shown));
  EXPECT_TRUE(eventually([&] { return !window(true).has_value(); }, 30s));
  EXPECT_FALSE(hub.child.has_ended());
  EXPECT_TRUE(window(false));

  // Commands through the page's bridge.
  const struct {
    nlohmann::json request;
    nlohmann::json answer;
  } cases[] = {
      {{{"cmd", "app_installed"}, {"args", nlohmann::json::object()}},
       {{"ok", false},
        {"error", "invalid args `id` for command `app_installed`: command app_installed missing required key id"}}},
      {{{"cmd", "engine_set_stopped"}, {"args", {{"stopped", "yes"}}}},
       {{"ok", false},
        {"error",
         "invalid args `stopped` for command `engine_set_stopped`: invalid type: string \"yes\", expected a boolean"}}},
      {{{"cmd", "no_such_command"}}, {{"ok", false}, {"error", "Command no_such_command not found"}}},
      {{{"cmd", "release_channel"}}, {{"ok", true}, {"value", "stable"}}},
      {{{"js", "throw 'refused'"}}, {{"ok", false}, {"error", "refused"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hook(c.request), c.answer) << c.request.dump();
  // A frame of another origin inside the page (a sandboxed srcdoc: the
  // view loads nothing but the hub's page and empty documents) reaches the
  // message handler but not the bridge's key: refused.
  const std::string frame_script =
      "window.webkit.messageHandlers.hub.postMessage(JSON.stringify({cmd: 'release_channel', args: {}}))"
      ".then((reply) => parent.postMessage(reply, '*'), (e) => parent.postMessage('failed: ' + e, '*'))";
  auto framed =
      js("return await new Promise((done) => { window.addEventListener('message', (e) => done(e.data));"
         " const f = document.createElement('iframe'); f.sandbox = 'allow-scripts'; f.srcdoc = '<script>' + " +
         json::string_text(frame_script) +
         " + '</script>';"
         " document.body.appendChild(f); setTimeout(() => done('no answer'), 20000); })");
  ASSERT_TRUE(framed);
  EXPECT_EQ((*framed)["value"], "{\"ok\":false,\"error\":\"Command release_channel not allowed by ACL\"}");

  auto apps = hook({{"cmd", "apps_state"}});
  ASSERT_TRUE(apps);
  EXPECT_EQ((*apps)["value"].size(), 7u) << apps->dump();
  EXPECT_EQ((*apps)["value"][0]["id"], "quodex");

  // Every event sent to the page, in order; the window's size, told when
  // it was first shown, apart.
  nlohmann::json expected = nlohmann::json::array();
  expected.push_back({{"name", "hub:visible"}, {"payload", true}});
  expected.push_back({{"name", "hub:navigate"}, {"payload", "settings"}});
  expected.push_back({{"name", "hub:visible"}, {"payload", false}});
  auto events = hook({{"events", true}});
  ASSERT_TRUE(events);
  nlohmann::json others = nlohmann::json::array(), states = nlohmann::json::array();
  for (const auto& event : *events) (event["name"] == "hub:window-state" ? states : others).push_back(event);
  EXPECT_EQ(others, expected);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front()["payload"], (nlohmann::json{{"maximized", false}}));
}

TEST_F(HubWindowTest, TheTrayWithoutATrayHostAndTheDialogs) {
  // No tray host listens on this bus: the tray is built all the same and
  // start-up goes on to the page.
  Started hub = start_hub({});
  ASSERT_TRUE(js("return 1"));
  const nlohmann::json none = {{"id", "hub"},
                               {"tooltip", "Tessivar Hub"},
                               {"entries",
                                {{{"id", "open"}, {"text", "Open Tessivar Hub"}, {"enabled", true}},
                                 {{"id", "chat"}, {"text", "New chat"}, {"enabled", true}},
                                 {{"id", "ground"}, {"text", "No bots launched"}, {"enabled", false}},
                                 {{"id", "quit"}, {"text", "Quit"}, {"enabled", true}}}}};
  EXPECT_EQ(hook({{"tray", true}}), none);

  // A bot is launched: within a refresh or two the entry and tooltip follow.
  const fs::path state = home.path() / ".tessivar" / "darovo" / "bots" / "b1" / "state.json";
  fs::create_directories(state.parent_path());
  // A bot folder holds its plan: the engine's load clears folders without one.
  std::ofstream(state.parent_path() / "plan.json") << "{}";
  std::ofstream(state) << R"({"launched":true})";
  nlohmann::json one = none;
  one["tooltip"] = "Tessivar Hub \u00b7 1 bot launched";
  one["entries"][2] = {{"id", "ground"}, {"text", "Ground the launched bot"}, {"enabled", true}};
  std::optional<nlohmann::json> tray;
  EXPECT_TRUE(eventually([&] { return (tray = hook({{"tray", true}})) == one; }, 30s)) << (tray ? tray->dump() : "");
  std::ofstream(state) << R"({"launched":false})";
  EXPECT_TRUE(eventually([&] { return (tray = hook({{"tray", true}})) == none; }, 30s)) << (tray ? tray->dump() : "");

  // Each dialog opens over the shown window, in the home folder (whose
  // entries the screenshot shows); Escape cancels it and the command
  // answers null.
  for (const char* folder : {"Documents", "Projects", "Pictures from the trip"})
    fs::create_directories(home.path() / folder);
  const nlohmann::json in_home = {{"folder", home.path().string()}};
  const struct {
    std::string title;
    std::string request;
  } dialogs[] = {
      {"Where should Tessivar keep its files?", R"({"cmd":"pick_folder"})"},
      {"Import a chat",
       R"({"cmd":"pick_file","args":{"title":"Import a chat","filterName":"Chats","extensions":["json"]}})"},
      {"Export", R"({"cmd":"save_text_file","args":{"title":"Export","defaultName":"chat.txt","contents":"{}"}})"},
  };
  // xdotool takes the name as a regular expression.
  auto exactly = [](const std::string& title) {
    std::string re = "^";
    for (char c : title) {
      if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) re += '\\';
      re += c;
    }
    return re + "$";
  };
  for (const auto& d : dialogs) {
    auto answer = std::async(std::launch::async, [&] { return hook(*json::parse(d.request)); });
    std::optional<std::string> id;
    ASSERT_TRUE(eventually(
        [&] {
          ToolRun run = run_tool("xdotool", {"search", "--onlyvisible", "--name", exactly(d.title)},
                                 {{"DISPLAY", display->display}});
          if (run.status && run.status->code == 0 && !run.out.empty()) id = run.out.substr(0, run.out.find('\n'));
          return id.has_value();
        },
        60s))
        << d.title;
    EXPECT_TRUE(eventually([&] { return hook({{"dialog", true}}) == in_home; }, 20s)) << d.title;
    if (d.title == dialogs[2].title) {
      const fs::path png = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-dialog.png";
      std::optional<std::size_t> colours;
      EXPECT_TRUE(eventually([&] { return (colours = screenshot(png)) && *colours > 50; }, 30s)) << shot_note;
    }
    auto focused =
        run_tool("xdotool", {"windowfocus", "--sync", *id, "key", "Escape"}, {{"DISPLAY", display->display}});
    EXPECT_TRUE(focused.status && focused.status->success());
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << d.title;
    EXPECT_EQ(answer.get(), (nlohmann::json{{"ok", true}, {"value", nullptr}})) << d.title;
  }

  // A file chosen through a dialog, by its typed path: that dialog opens
  // next in the file's folder, the others still in the home folder.
  const fs::path plan = home.path() / "Projects" / "plan.json";
  std::ofstream(plan) << "{}";
  auto open_dialog = [&](const std::string& request, const std::string& title) {
    auto answer = std::async(std::launch::async, [this, request] { return hook(*json::parse(request)); });
    std::optional<std::string> id;
    EXPECT_TRUE(eventually(
        [&] {
          ToolRun run = run_tool("xdotool", {"search", "--onlyvisible", "--name", exactly(title)},
                                 {{"DISPLAY", display->display}});
          if (run.status && run.status->code == 0 && !run.out.empty()) id = run.out.substr(0, run.out.find('\n'));
          return id.has_value();
        },
        60s))
        << title;
    return std::pair{std::move(answer), id.value_or("")};
  };
  auto [chosen, chooser] = open_dialog(dialogs[1].request, dialogs[1].title);
  ASSERT_FALSE(chooser.empty());
  ASSERT_TRUE(eventually([&] { return hook({{"dialog", true}}) == in_home; }, 20s));
  auto typed =
      run_tool("xdotool", {"windowfocus", "--sync", chooser, "key", "ctrl+l", "type", "--delay", "20", plan.string()},
               {{"DISPLAY", display->display}});
  EXPECT_TRUE(typed.status && typed.status->success());
  (void)run_tool("xdotool", {"windowfocus", "--sync", chooser, "key", "Return"}, {{"DISPLAY", display->display}});
  ASSERT_EQ(chosen.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(chosen.get(), (nlohmann::json{{"ok", true}, {"value", plan.string()}}));
  for (const auto& [d, folder] : {std::pair{dialogs[1], plan.parent_path()}, std::pair{dialogs[0], home.path()}}) {
    auto [again, again_id] = open_dialog(d.request, d.title);
    ASSERT_FALSE(again_id.empty());
    EXPECT_TRUE(eventually(
        [&] {
          return hook({{"dialog", true}}) == nlohmann::json{{"folder", folder.string()}};
        },
        20s))
        << d.title;
    (void)run_tool("xdotool", {"windowfocus", "--sync", again_id, "key", "Escape"}, {{"DISPLAY", display->display}});
    ASSERT_EQ(again.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(again.get(), (nlohmann::json{{"ok", true}, {"value", nullptr}})) << d.title;
  }
}

// The installed layout: bin/tessivar-hub, share/tessivar-hub/engine/tessivar-engine.
class HubWindowEngineCopyTest : public HubWindowTest {
 protected:
  Started start_installed_hub(std::vector<std::string> args) {
    const fs::path prefix = home.path() / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/tessivar-hub/engine");
    fs::copy_file(TESSIVAR_HUB_BIN, prefix / "bin/tessivar-hub");
    fs::copy_file(TESSIVAR_ENGINE_BIN, prefix / "share/tessivar-hub/engine" / programs::kEngine);
    process::SpawnOptions o;
    o.program = prefix / "bin/tessivar-hub";
    o.args = std::move(args);
    o.env = hub_env();
    o.env.emplace_back("TESSIVAR_ENGINE_EXE", std::nullopt);
    o.err = process::Stdio::append_to(home.path() / "hub.err");
    return start(o);
  }
};

TEST_F(HubWindowEngineCopyTest, TheEngineCopyInTheResourceFolderIsInstalledAtStart) {
  Started hub = start_installed_hub({"--hidden"});
  EXPECT_TRUE(eventually([&] { return connect::installed_builds().size() == 1; }, 120s));
  auto builds = connect::installed_builds();
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].version, kEngineVersion);
}

// With the window shown the install waits for the page's first ask for the
// engine; the engine that ask starts is the build the install put in place.
TEST_F(HubWindowEngineCopyTest, AShownWindowsPageStartsTheInstalledBuild) {
  Started hub = start_installed_hub({});
  std::optional<fs::path> running;
  EXPECT_TRUE(eventually(
      [&] {
        auto owner = platform::port_owner(port);
        running = owner ? platform::read_proc_exe(static_cast<pid_t>(*owner)) : std::nullopt;
        return running.has_value();
      },
      120s));
  auto builds = connect::installed_builds();
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].version, kEngineVersion);
  EXPECT_EQ(running, fs::canonical(builds[0].exe));
}

TEST_F(HubWindowTest, LocalStorageSurvivesARestart) {
  {
    Started hub = start_hub({"--hidden"});
    ASSERT_EQ(js("localStorage.setItem('kept', 'yes'); return location.origin"),
              (nlohmann::json{{"ok", true}, {"value", "tessivar://hub"}}));
    // The storage is written a moment after the change.
    std::this_thread::sleep_for(2s);
  }
  fs::remove(hook_path);
  Started again = start_hub({"--hidden"});
  EXPECT_EQ(js("return localStorage.getItem('kept')"), (nlohmann::json{{"ok", true}, {"value", "yes"}}));
}

}  // namespace
}  // namespace tessivar::testing

namespace tessivar::testing {
namespace {

TEST_F(HubWindowTest, ADropOnTheMainViewReachesThePageAndItsFilesCanBeImported) {
  Started hub = start_hub({});
  ASSERT_TRUE(
      js("window.drops = []; window.__TESSIVAR_HUB__.listen('chat:drop', (e) => window.drops.push(e.payload));"
         " window.drags = []; window.__TESSIVAR_HUB__.listen('chat:drag', (e) => window.drags.push(e.payload));"));
  std::optional<unsigned long> shown;
  ASSERT_TRUE(eventually([&] { return (shown = window(true)).has_value(); }, 30s));
  const fs::path folder = work("dropped folder"), files = work("files");
  fs::create_directories(folder);
  fs::create_directories(files);
  std::ofstream(files / "a.txt") << "a";
  std::ofstream(files / "b.txt") << "b";
  std::ofstream(files / "never.txt") << "n";
  const std::string uris = main::file_uri(folder) + "\r\n" + main::file_uri(files / "a.txt") + "\r\n" +
                           main::file_uri(files / "b.txt") + "\r\n";
  std::string why;
  ASSERT_TRUE(xdnd_drop(display->display, *shown, 400, 300, uris, why)) << why;

  const nlohmann::json payload = {{"files", {(files / "a.txt").string(), (files / "b.txt").string()}},
                                  {"folders", {folder.string()}}};
  std::optional<nlohmann::json> seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = js("return window.drops");
        return seen && (*seen)["value"] == nlohmann::json::array({payload});
      },
      30s))
      << (seen ? seen->dump() : "no answer");
  auto drags = js("return window.drags");
  ASSERT_TRUE(drags);
  ASSERT_FALSE((*drags)["value"].empty());
  EXPECT_EQ((*drags)["value"].front(), true);
  EXPECT_EQ((*drags)["value"].back(), false);
  // The page stayed where it was: the drop never reached WebKit.
  EXPECT_EQ(js("return location.protocol"), (nlohmann::json{{"ok", true}, {"value", "tessivar:"}}));

  const fs::path png = fs::path(TESSIVAR_TEST_OUTPUT_DIR) / "hub-drop.png";
  std::optional<std::size_t> colours;
  EXPECT_TRUE(eventually([&] { return (colours = screenshot(png)) && *colours > 200; }, 60s)) << shot_note;

  auto import = [&](const fs::path& file) {
    return hook({{"cmd", "chat_import"}, {"args", {{"id", "c1"}, {"path", file.string()}}}});
  };
  EXPECT_EQ(import(files / "a.txt"), (nlohmann::json{{"ok", true}, {"value", "a.txt"}}));
  EXPECT_EQ(import(files / "never.txt"),
            (nlohmann::json{{"ok", false}, {"error", "Only files dropped on the chat can be added."}}));
  EXPECT_EQ(slurp(home.path() / ".tessivar" / "hub-chat" / "files" / "c1" / "a.txt"), "a");
  auto listed =
      hook({{"cmd", "chat_fs"}, {"args", {{"root", folder.string()}, {"op", "list"}, {"args", {{"path", ""}}}}}});
  EXPECT_EQ(listed, (nlohmann::json{{"ok", true}, {"value", {{"entries", nlohmann::json::array()}}}}));
}

}  // namespace
}  // namespace tessivar::testing
