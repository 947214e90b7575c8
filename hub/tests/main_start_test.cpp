// Start-up rules without a display: the launch flags, the screen argument,
// the start-screen slot, showing the hub and a second launch.
#include "config/config.hpp"
#include "main/main.hpp"
#include "main/page.hpp"
#include "main_rig.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

namespace tessivar::testing {
namespace {

using Args = std::vector<std::string>;

// Flags match whole arguments exactly, case included, in any position after the first. A screen
// name is lower-case letters or empty, and the first --screen= decides: "--screen=a1 --screen=b"
// gives nothing, although "b" alone would be accepted.
TEST(MainStart, LaunchFlagsAndTheScreenArgument) {
  const struct {
    Args args;
    // By position: chat, then hidden.
    main::LaunchFlags flags;
    std::optional<std::string> screen;
  } cases[] = {
      {{"hub"}, {false, false}, std::nullopt},
      {{"hub", "--screen=settings"}, {false, false}, "settings"},
      {{"hub", "--screen=Settings"}, {false, false}, std::nullopt},
      {{"hub", "--screen=set-up"}, {false, false}, std::nullopt},
      {{"hub", "--screen=a1"}, {false, false}, std::nullopt},
      {{"hub", "--screen=a1", "--screen=b"}, {false, false}, std::nullopt},
      {{"hub", "--screen="}, {false, false}, ""},
      {{"hub", "--hidden", "--chat", "--screen=apps"}, {true, true}, "apps"},
      {{"hub", "--Hidden", "-hidden", "--hidden=1", "--chat "}, {false, false}, std::nullopt},
      {{"--hidden"}, {false, false}, std::nullopt},  // the program path never matches
      {{"hub", "x", "--screen=x", "--hidden", "--hidden"}, {false, true}, "x"},
      {{}, {false, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(main::launch_flags(c.args), c.flags) << shown;
    EXPECT_EQ(main::screen_arg(c.args), c.screen) << shown;
  }
  // The chat flag wins over a valid screen argument.
  EXPECT_EQ(main::start_screen({"hub", "--chat", "--screen=apps"}, {true, false}), "newchat");
}

// The slot is shared by the whole process. Taking empties it, so a test that sets it should also
// take it, or the next reader gets the leftover.
TEST(MainStart, TheStartScreenIsTakenOnce) {
  main::set_start_screen("settings");
  EXPECT_EQ(main::take_start_screen(), "settings");
  EXPECT_EQ(main::take_start_screen(), std::nullopt);
  main::set_start_screen(std::nullopt);
  EXPECT_EQ(main::take_start_screen(), std::nullopt);
}

TEST(MainStart, ArgumentsThatAreNotUtf8MatchNothing) {
  char program[] = "hub";
  char bad[] = "--hidden\xff";
  char screen[] = "--screen=\xfe";
  char* argv[] = {program, bad, screen, nullptr};
  Args args = main::arguments_as_text(3, argv);
  // The bad byte becomes U+FFFD, three bytes in UTF-8, rather than being dropped. Dropping it
  // would leave exactly "--hidden", and the flag would match.
  EXPECT_EQ(args[1], "--hidden\xEF\xBF\xBD");
  EXPECT_EQ(main::launch_flags(args), (main::LaunchFlags{false, false}));
  EXPECT_EQ(main::screen_arg(args), std::nullopt);
}

TEST(MainStart, ASecondLaunch) {
  const struct {
    Args args;
    bool window;
    // The whole log in order. Navigate payloads are JSON, hence the inner quotes. An empty screen
    // name still navigates, while no --screen sends no such event. Without a window the screen
    // argument is still sent on, but --chat alone does nothing.
    std::vector<std::string> log;
  } cases[] = {
      {{"hub"}, true, {"show", "unminimize", "focus", "event hub:visible true"}},
      {{"hub", "--screen=settings"},
       true,
       {"show", "unminimize", "focus", "event hub:visible true", "event hub:navigate \"settings\""}},
      {{"hub", "--screen="},
       true,
       {"show", "unminimize", "focus", "event hub:visible true", "event hub:navigate \"\""}},
      {{"hub", "--chat", "--screen=settings"},
       true,
       {"show", "unminimize", "focus", "event hub:visible true", "event hub:navigate \"newchat\""}},
      {{"hub", "--screen=settings"}, false, {"event hub:navigate \"settings\""}},
      {{"hub", "--chat"}, false, {}},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    // Has to be set before the hand-over, which asks for the window while it runs.
    app.has_window = c.window;
    main::on_second_instance(app, c.args, "/");
    EXPECT_EQ(app.log(), c.log) << c.args.back() << (c.window ? "" : " without a window");
    EXPECT_EQ(app.revived, 1) << "every hand-over brings back a page that lost its web process";
  }
}

TEST(MainStart, EventsReachTheShellOnceItIsSet) {
  RecordingApp app;
  // Sent while no target is set, so it is lost and not kept for later: the expected log holds only
  // the event sent between the two set_event_target calls.
  main::emit("hub:install", "{}");
  main::set_event_target(&app);
  main::emit("hub:install", "{\"id\":\"quodex\"}");
  // The target is a plain pointer to a local object. Left set, it would dangle once this test
  // returns and a later emit would use it.
  main::set_event_target(nullptr);
  main::emit("hub:install", "{}");
  EXPECT_EQ(app.log(), (std::vector<std::string>{"event hub:install {\"id\":\"quodex\"}"}));
}

TEST(MainStart, HiddenStaysHiddenUnlessTheChatIsAsked) {
  // The setup hook starts the tray refresh and the need watch, which read
  // the data folder.
  TempHome home;
  const struct {
    main::LaunchFlags flags;
    bool shown;
  } cases[] = {{{false, false}, true}, {{false, true}, false}, {{true, true}, true}, {{true, false}, true}};
  // Asking for the chat overrides hidden: of the four combinations, only hidden without chat keeps
  // the window from showing.
  for (const auto& c : cases) {
    RecordingApp app;
    EXPECT_TRUE(main::setup(app, c.flags));
    auto log = app.log();
    // Only the first entry is compared, so whatever else the setup notes does not matter here.
    EXPECT_EQ(!log.empty() && log.front() == "show", c.shown) << c.flags.chat << c.flags.hidden;
  }
}

// A task reaches the main loop and comes back to its own executor.
boost::asio::awaitable<std::vector<std::string>> visit_main_loop(RecordingApp& app) {
  // The awaited work is posted through the app, whose post runs it at once under the loop lock.
  // The task resumes after it, which puts its own note second.
  co_await app::on_main_loop(app, [&app] { app.note("on the loop"); });
  app.note("back in the task");
  co_return app.log();
}

TEST(MainStart, TasksReachTheMainLoopAndComeBack) {
  RecordingApp app;
  boost::asio::io_context io;
  auto log = run_coro(io, visit_main_loop(app));
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, (std::vector<std::string>{"on the loop", "back in the task"}));
}

TEST(MainPage, OnlyTheHubsOwnDocumentsAreLocalContentAndLoadInTheMainView) {
  // The main view loads local content and empty documents (a frame's
  // srcdoc among them); every other address leaves for the browser.
  const struct {
    std::string uri;
    std::string dev;
    bool use_dev;
    bool local;
    bool loads;
  } cases[] = {
      {"tessivar://hub/", "", false, true, true},
      {"tessivar://hub/settings?x=1", "", false, true, true},
      {"tessivar://other/", "", false, false, false},
      {"tessivar://hub", "", false, false, false},
      {"https://example.com/", "", false, false, false},
      {"http://127.0.0.1:8080/", "", false, false, false},
      {"file:///", "", false, false, false},
      {"data:text/html,<p>hi</p>", "", false, false, false},
      {"about:blank", "", false, false, true},
      {"about:srcdoc", "", false, false, true},
      {"about:config", "", false, false, false},
      {"http://localhost:5173/", "", false, false, false},
      {"http://localhost:5173/", "http://localhost:5173", false, false, false},
      {"http://localhost:5173/", "http://localhost:5173", true, true, true},
      {"http://localhost:5173", "http://localhost:5173", true, true, true},
      {"http://localhost:51730/", "http://localhost:5173", true, false, false},
      {"http://localhost:5173.example.com/", "http://localhost:5173", true, false, false},
      {"", "", true, false, false},
  };
  for (const auto& c : cases) {
    const config::FrontSource front{c.dev, c.use_dev};
    EXPECT_EQ(config::is_local_content(c.uri, front), c.local) << c.uri << " " << c.dev;
    EXPECT_EQ(config::main_view_may_load(c.uri, front), c.loads) << c.uri << " " << c.dev;
  }
}

TEST(MainPage, TestHookRequestsBecomePageScripts) {
  auto command = main::hook_script(R"({"cmd":"apps_state","args":{"a":"</script>"}})");
  ASSERT_TRUE(command);
  // The arguments go into the script as JSON, and "</script>" passes through unchanged.
  EXPECT_NE(command->body.find("invoke(\"apps_state\", {\"a\":\"</script>\"})"), std::string::npos) << command->body;
  auto js = main::hook_script(R"({"js":"return 1 + 1"})");
  ASSERT_TRUE(js);
  EXPECT_NE(js->body.find("return 1 + 1"), std::string::npos);
  // In turn: no JSON at all, JSON that is not an object, a command that is not a string, and an
  // object with neither key.
  for (const char* bad : {"", "[]", R"({"cmd":5})", R"({"other":1})"}) EXPECT_FALSE(main::hook_script(bad)) << bad;
  EXPECT_TRUE(main::is_hook_request(R"({"events":true})", "events"));
  // The value has to be a JSON true; the number 1 is not enough.
  EXPECT_FALSE(main::is_hook_request(R"({"events":1})", "events"));
  EXPECT_FALSE(main::is_hook_request(R"({"events":true})", "tray"));
  // Both arguments are pasted in as they are, so the name must arrive already quoted. The guard
  // before && makes the script do nothing on a page that has not yet defined the function.
  EXPECT_EQ(main::event_script("\"hub:visible\"", "true"),
            "window.__TESSIVAR_HUB_DISPATCH__ && window.__TESSIVAR_HUB_DISPATCH__(\"hub:visible\", true);");
}

// The bytes the page and the window tests read, pinned: compact, keys in
// this order, payloads as sent.
TEST(MainPage, WindowStateAndHookAnswersKeepTheirBytes) {
  EXPECT_EQ(main::window_state_payload(true), R"({"maximized":true})");
  EXPECT_EQ(main::window_state_payload(false), R"({"maximized":false})");
  // Each channel becomes two lower-case hex digits with alpha last: 14 is 0e, 13 is 0d and 255 is
  // ff. Below, a zero alpha is still written, as 00.
  EXPECT_EQ(main::window_look_json({true, app::Colour{14, 14, 13, 255}, false}),
            R"({"preferDark":true,"background":"#0e0e0dff","maximized":false})");
  EXPECT_EQ(main::window_look_json({false, app::Colour{247, 246, 243, 0}, true}),
            R"({"preferDark":false,"background":"#f7f6f300","maximized":true})");
  EXPECT_EQ(main::sent_events_json({}), "[]");
  // Names are escaped as JSON strings, but payloads are copied byte for byte: "[1, 2]" keeps its
  // blank, which parsing and writing it again in compact form would remove.
  EXPECT_EQ(main::sent_events_json(
                {{"hub:visible", "false"}, {"hub:window-state", R"({"maximized":false})"}, {"a\"b", "[1, 2]"}}),
            R"([{"name":"hub:visible","payload":false},)"
            R"({"name":"hub:window-state","payload":{"maximized":false}},)"
            R"({"name":"a\"b","payload":[1, 2]}])");
}

}  // namespace
}  // namespace tessivar::testing
