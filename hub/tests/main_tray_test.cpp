// The tray and the launched bots: the texts, the launched rule over fixture
// state files, building the tray, its menu, the refresh passes and
// grounding the bots through the fake engine or, with the engine stopped
// by the user, by rewriting the state files.
#include "connect_rig.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "main/main.hpp"
#include "main/tray.hpp"
#include "main_rig.hpp"
#include "net/http_client.hpp"

#include <sys/stat.h>

#include <fstream>

namespace tessivar::testing {
namespace {

// Zero, one and many each have their own wording. For one bot the entry drops the number while the
// tooltip keeps it, and from two on both carry the count. The 1234 row pins that the number is
// written without a thousands separator. The bytes \xC2\xB7 are the UTF-8 middle dot.
TEST(MainTray, TextsByTheLaunchedCount) {
  const struct {
    std::size_t n;
    main::TrayTexts texts;
  } cases[] = {
      {0, {"No bots launched", "Tessivar Hub"}},
      {1, {"Ground the launched bot", "Tessivar Hub \xC2\xB7 1 bot launched"}},
      {2, {"Ground all 2 bots", "Tessivar Hub \xC2\xB7 2 bots launched"}},
      {3, {"Ground all 3 bots", "Tessivar Hub \xC2\xB7 3 bots launched"}},
      {1234, {"Ground all 1234 bots", "Tessivar Hub \xC2\xB7 1234 bots launched"}},
  };
  for (const auto& c : cases) EXPECT_EQ(main::tray_texts(c.n), c.texts) << c.n;
}

TEST(MainTray, TheEngineApiHeaderIsAdded) {
  auto request =
      main::with_engine_api_header({.method = "POST", .url = "http://127.0.0.1:1/", .headers = {{"a", "b"}}});
  // Stops the test before headers[1] is read out of bounds. The new header is appended behind the
  // caller's own, so it must sit at index 1.
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[1].name, "x-engine-api");
  EXPECT_EQ(request.headers[1].value, "1");
  EXPECT_EQ(request.method, "POST");
}

// The tests write state files with bot(), build the tray into app and then run each refresh by
// hand through pass(), so the test decides when an update may show. built_tray() has to come
// before pass(), because pass() takes the "ground" entry from the tray recorded in app.
class MainTrayTest : public ConnectTest {
 protected:
  // A ground-all of an earlier test in this process may have left the
  // refresh flag set: a pass over a scratch tray takes it.
  void SetUp() override {
    // A separate app takes this pass, so the log of the fixture's own app gets no lines from it.
    RecordingApp scratch;
    ASSERT_TRUE(main::build_tray(scratch));
    // Starting from the current count leaves the pass no count change to show, so a leftover flag
    // is the one thing it could act on.
    std::optional<std::size_t> shown = main::count_launched_bots();
    ASSERT_TRUE(finish(main::refresh_tray_pass(scratch, scratch.recorded_tray()->ground(), shown)));
  }

  fs::path bots() const { return home.path() / ".tessivar" / "darovo" / "bots"; }
  // Writes the state text exactly as given, so a test can also store broken JSON, and returns the
  // path of the state file rather than the bot's folder. The temporary stream is closed at the end
  // of its statement, so the content is on disk before the path is handed back.
  fs::path bot(const std::string& id, std::string_view state) {
    fs::create_directories(bots() / id);
    std::ofstream(bots() / id / "state.json") << state;
    return bots() / id / "state.json";
  }
  // A file that cannot be read becomes a marker text, so a comparison fails with a readable
  // message instead of stopping on an empty optional.
  std::string read(const fs::path& file) { return files::read(file).value_or("<missing>"); }

  // The tray as the setup hook builds it, and its "ground" entry.
  RecordingApp::RecordingEntry& built_tray() {
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(main::build_tray(app));
    return app.recorded_tray()->ground();
  }
  // Runs one refresh and returns only the log lines it added: with 3 lines before and 6 after, the
  // last 3. The caller keeps last_shown between calls. While it is empty the next pass updates
  // whatever the count is; afterwards a pass compares the count with it.
  std::vector<std::string> pass(std::optional<std::size_t>& last_shown) {
    auto before = app.log().size();
    EXPECT_TRUE(finish(main::refresh_tray_pass(app, app.recorded_tray()->ground(), last_shown)));
    // One local copy, so that both iterators below belong to the same container.
    auto log = app.log();
    return {log.begin() + static_cast<std::ptrdiff_t>(before), log.end()};
  }
  // One ground-all to its end, and what it wrote to standard error.
  std::string ground_all() {
    ::testing::internal::CaptureStderr();
    // The run must be finished before the captured text is taken, or its message would be missed
    // and end up in the real standard error.
    EXPECT_TRUE(finish(main::ground_all_bots(quick_timing())));
    return ::testing::internal::GetCapturedStderr();
  }
  // The fake engine for the test's port, its ground-all scripted by `script`.
  Started fake_engine(const std::string& script) {
    // The first line of the script is the status and the rest is the body. Both script and record
    // are files, so a test can change the answer and read the requests while the engine keeps
    // running.
    std::ofstream(work_dir() / "ground") << script;
    return serve(link_fake_engine(work_dir() / "fake"),
                 {{doubles::kFakeEngineGround, (work_dir() / "ground").string()},
                  {doubles::kFakeEngineRecord, (work_dir() / "record").string()}});
  }
  fs::path work_dir() {
    // Does nothing when the folder already exists, so helpers and tests can call this in any
    // order.
    fs::create_directories(home.path() / "work");
    return home.path() / "work";
  }

  RecordingApp app;
};

TEST_F(MainTrayTest, TheLaunchedRule) {
  // A missing bots folder counts as zero bots and is not an error.
  EXPECT_EQ(main::count_launched_bots(), 0u) << "no bots folder";
  EXPECT_TRUE(main::bot_entries().empty());
  // A bot is launched only when its state is a JSON object whose top-level "launched" is the
  // boolean true. The text "true", a bare true, an array around the object and a cut-off document
  // all count as not launched, while extra white space changes nothing.
  const struct {
    std::string id;
    std::string state;
    bool launched;
  } cases[] = {
      {"on", R"({"launched":true,"name":"a"})", true},   {"text", R"({"launched":"true"})", false},
      {"off", R"({"launched":false})", false},           {"absent", R"({"name":"b"})", false},
      {"array", R"([{"launched":true}])", false},        {"bare", "true", false},
      {"broken", R"({"launched":true)", false},          {"empty", "", false},
      {"spaced", " {\n \"launched\" : true } \n", true},
  };
  // Calling bot() here also creates the folder of each case, and the counts further down build on
  // those folders.
  for (const auto& c : cases) EXPECT_EQ(main::is_launched(bot(c.id, c.state)), c.launched) << c.id;
  // A file placed directly in the bots folder is no bot; a state file that
  // cannot be read (a folder here, unreadable even as root) counts as not
  // launched; a bot folder without a state file likewise.
  std::ofstream(bots() / "state.json") << R"({"launched":true})";
  std::ofstream(bots() / "loose") << R"({"launched":true})";
  fs::create_directories(bots() / "unreadable" / "state.json");
  fs::create_directories(bots() / "nostate");
  EXPECT_FALSE(main::is_launched(bots() / "unreadable" / "state.json"));
  // The nine case folders plus state.json, loose, unreadable and nostate make 13. bot_entries()
  // lists whatever lies in the bots folder, loose files included, so its size must not be taken
  // for a number of bots.
  EXPECT_EQ(main::bot_entries().size(), std::size(cases) + 4);
  // Only "on" and "spaced" pass the rule. The loose files hold launched:true and still add
  // nothing.
  EXPECT_EQ(main::count_launched_bots(), 2u);
  auto launched = main::launched_state_files();
  // A directory is listed in no fixed order, so the paths are sorted before they are compared with
  // a fixed list.
  std::sort(launched.begin(), launched.end());
  EXPECT_EQ(launched, (std::vector<fs::path>{bots() / "on" / "state.json", bots() / "spaced" / "state.json"}));
  EXPECT_EQ(main::read_json_file(bots() / "on" / "state.json"), (nlohmann::json{{"launched", true}, {"name", "a"}}));
  // Broken JSON and a missing file give the same empty result, so a caller cannot tell them apart
  // by it.
  EXPECT_EQ(main::read_json_file(bots() / "broken" / "state.json"), std::nullopt);
  EXPECT_EQ(main::read_json_file(bots() / "missing.json"), std::nullopt);
}

TEST_F(MainTrayTest, TheTrayItsEntriesAndAFailureToBuildIt) {
  RecordingApp none;
  EXPECT_TRUE(main::build_tray(none));
  // Index 2 is the "ground" entry; the full list further down pins that order.
  EXPECT_EQ(none.recorded_tray()->declaration.entries[2].text, "No bots launched");
  EXPECT_FALSE(none.recorded_tray()->declaration.entries[2].enabled) << "no bot: disabled";

  // Both state files must exist before built_tray(), because the declared label and tooltip
  // already carry the count found while building.
  bot("a", R"({"launched":true})");
  bot("b", R"({"launched":true})");
  built_tray();
  const auto& declared = app.recorded_tray()->declaration;
  EXPECT_EQ(declared.id, "hub");
  EXPECT_EQ(declared.tooltip, "Tessivar Hub \xC2\xB7 2 bots launched");
  EXPECT_EQ(declared.activate_entry, "open");
  std::vector<std::tuple<std::string, std::string, bool>> entries;
  // Flattened to tuples so that one comparison covers the order, ids, texts and enabled states
  // together.
  for (const auto& e : declared.entries) entries.emplace_back(e.id, e.text, e.enabled);
  EXPECT_EQ(entries, (std::vector<std::tuple<std::string, std::string, bool>>{{"open", "Open Tessivar Hub", true},
                                                                              {"chat", "New chat", true},
                                                                              {"ground", "Ground all 2 bots", true},
                                                                              {"quit", "Quit", true}}));
  RecordingApp failing;
  failing.tray_fails = true;
  // A tray that cannot be built makes the whole setup fail with a text, instead of letting the hub
  // run on without one.
  auto set_up = main::setup(failing, {});
  ASSERT_FALSE(set_up);
  EXPECT_EQ(set_up.error(), "the tray icon could not be created");
  EXPECT_TRUE(failing.log().empty()) << "nothing is shown after the tray failed";
}

TEST_F(MainTrayTest, MenuEntries) {
  auto& ground = built_tray();
  // "open" and "chat" need a window. Without one, "open" does nothing and "chat" reports the
  // reason on standard error. "quit" exits with code 0, and an unknown id is ignored. The visible
  // event goes out before the navigation to the new chat.
  const struct {
    std::string entry;
    bool window;
    std::vector<std::string> log;
  } cases[] = {
      {"open", true, {"show", "unminimize", "focus", "event hub:visible true"}},
      {"open", false, {}},
      {"chat", true, {"show", "unminimize", "focus", "event hub:visible true", "event hub:navigate \"newchat\""}},
      {"chat", false, {}},
      {"quit", true, {"exit 0"}},
      {"other", true, {}},
  };
  for (const auto& c : cases) {
    app.has_window = c.window;
    auto before = app.log().size();
    ::testing::internal::CaptureStderr();
    // Goes through the handler stored in the tray declaration, so the wiring made by build_tray()
    // is tested along with the handling.
    app.recorded_tray()->declaration.on_entry(c.entry);
    std::string err = ::testing::internal::GetCapturedStderr();
    auto log = app.log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), c.log) << c.entry;
    EXPECT_EQ(err, c.entry == "chat" && !c.window ? "chat window: The Hub window is not open.\n" : "") << c.entry;
  }
  EXPECT_EQ(ground.state().text, "No bots launched");
}

TEST_F(MainTrayTest, GroundAllThroughTheEngine) {
  const fs::path launched = bot("a", R"({"launched":true})");
  // Only a success status with a JSON body is silent. A 204 is a success too, yet its empty body
  // fails to parse and is reported. For 500 and 403 just the status appears, not the error code in
  // the body. The parse messages come from json::parse itself, so a new wording there does not
  // break the table.
  const struct {
    std::string script;
    std::string err;
  } cases[] = {
      {"200\n{\"counts\":{},\"grounded\":1}", ""},
      {"204\n", "ground all bots: " + json::parse("").error().text() + "\n"},
      {"200\nnot json", "ground all bots: " + json::parse("not json").error().text() + "\n"},
      {"500\n{\"error\":{}}", "ground all bots: The Engine answered 500.\n"},
      {"403\n{\"error\":{\"code\":\"darovo_only\"}}", "ground all bots: The Engine answered 403.\n"},
  };
  Started engine = fake_engine(cases[0].script);
  ASSERT_TRUE(listens(engine));
  for (const auto& c : cases) {
    // Replaces the script under the running engine. The stream closes at the end of the statement,
    // so ground_all() meets the complete new script.
    std::ofstream(work_dir() / "ground") << c.script;
    EXPECT_EQ(ground_all(), c.err) << c.script;
  }
  EXPECT_EQ(read(launched), R"({"launched":true})") << "the engine grounds, the hub writes nothing";
  std::ifstream record(work_dir() / "record");
  // Only lines that match the ground-all request exactly are counted, so other requests in the
  // record do no harm. Five cases must give five.
  std::size_t grounds = 0;
  for (std::string line; std::getline(record, line);)
    if (line == R"({"method":"POST","target":"/engine/v1/darovo/ground-all"})") ++grounds;
  EXPECT_EQ(grounds, std::size(cases)) << "each with the hub's secret and x-engine-api (else 401)";
}

TEST_F(MainTrayTest, GroundAllFailsWithTheConnectionsText) {
  bot("a", R"({"launched":true})");
  // Not stopped and no engine program to start.
  std::string err = ground_all();
  EXPECT_TRUE(err.starts_with("ground all bots: ")) << err;
  // The prefix alone would mean a failure without a cause. The wording of the cause is left open
  // here.
  EXPECT_NE(err, "ground all bots: \n");
}

TEST_F(MainTrayTest, StoppedWithNoEngineTheStateFilesAreRewritten) {
  // Without this flag a ground-all with no engine listening ends in the connection's error, as in
  // the test above, and leaves the files alone.
  ASSERT_TRUE(connect::set_stopped(true));
  const std::string nested =
      R"({"zeta":{"b":[1,2.5,{"y":null,"x":"\u00e9"}],"a":true},"launched":true,"alpha":"x","count":-3})";
  const fs::path a = bot("a", nested);
  const fs::path b = bot("b", R"({"launched":true})");
  // The two spaces after the comma would not survive a rewrite, so the byte comparison below
  // notices even one that leaves the values alone.
  const fs::path off = bot("off", R"({"launched":false,  "z":1})");
  const fs::path broken = bot("broken", R"({"launched":true)");
  ::chmod(a.c_str(), 0640);
  auto expected = json::parse(nested);
  ASSERT_TRUE(expected);
  (*expected)["launched"] = false;

  EXPECT_EQ(ground_all(), "");
  EXPECT_EQ(read(a), json::write_pretty(*expected));
  EXPECT_EQ(read(a),
            "{\n  \"alpha\": \"x\",\n  \"count\": -3,\n  \"launched\": false,\n  \"zeta\": {\n    \"a\": true,\n"
            "    \"b\": [\n      1,\n      2.5,\n      {\n        \"x\": \"\xC3\xA9\",\n        \"y\": null\n      }\n"
            "    ]\n  }\n}");
  EXPECT_EQ(read(b), "{\n  \"launched\": false\n}");
  EXPECT_EQ(read(off), R"({"launched":false,  "z":1})") << "not launched: untouched";
  EXPECT_EQ(read(broken), R"({"launched":true)") << "not JSON: untouched";
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. The 0640 set before the run must
  // survive the rewrite.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Looks through every bot folder, because a leftover temporary file could lie beside any state
  // file.
  for (const auto& entry : fs::recursive_directory_iterator(bots()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  EXPECT_EQ(main::count_launched_bots(), 0u);
  EXPECT_FALSE(platform::port_owner(port)) << "nothing started while stopped";
}

TEST_F(MainTrayTest, StoppedWithTheEngineRunningTheEngineGrounds) {
  ASSERT_TRUE(connect::set_stopped(true));
  const fs::path a = bot("a", R"({"launched":true})");
  Started engine = fake_engine("500\n{}");
  ASSERT_TRUE(listens(engine));
  // The stopped flag alone does not lead to rewriting files: a listening engine is still asked.
  // Its 500 is reported and does not fall back to the files, so the bot stays launched.
  EXPECT_EQ(ground_all(), "ground all bots: The Engine answered 500.\n");
  EXPECT_EQ(read(a), R"({"launched":true})");
}

TEST_F(MainTrayTest, AFinishedGroundAllRestoresTheEntry) {
  bot("a", R"({"launched":true})");
  auto& ground = built_tray();
  // Empty means nothing shown yet, so the first pass writes the label and tooltip even though the
  // tray was built with the same count.
  std::optional<std::size_t> last;
  EXPECT_EQ(pass(last), (std::vector<std::string>{"ground text Ground the launched bot", "ground enabled 1",
                                                  "tooltip Tessivar Hub \xC2\xB7 1 bot launched"}));
  EXPECT_TRUE(pass(last).empty()) << "same count, no ground-all: no update";

  // The click: disabled with the grounding text; the run fails (the engine
  // answers 500), so the count stays and only the flag brings the label back.
  Started engine = fake_engine("500\n{}");
  ASSERT_TRUE(listens(engine));
  ::testing::internal::CaptureStderr();
  main::on_tray_menu_event(app, "ground", ground, quick_timing());
  // Checked right after the click with no pass in between, so the click itself must disable the
  // entry and set the text before it returns.
  EXPECT_FALSE(ground.state().enabled);
  EXPECT_EQ(ground.state().text, "Grounding bots...");
  std::vector<std::string> restored;
  // Runs passes until one reports an update. The lambda stores the lines of each pass before
  // testing them, so restored ends up holding those of the pass that brought the label back.
  EXPECT_TRUE(eventually([&] { return !(restored = pass(last)).empty(); }, 60s));
  // The capture ends here, so the run must write its message before it raises the flag that the
  // pass above has just taken.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ground all bots: The Engine answered 500.\n");
  EXPECT_EQ(restored, (std::vector<std::string>{"ground text Ground the launched bot", "ground enabled 1",
                                                "tooltip Tessivar Hub \xC2\xB7 1 bot launched"}));
  EXPECT_TRUE(pass(last).empty()) << "the flag is taken once";
}

TEST_F(MainTrayTest, ACountChangeWhileGroundingShowsAtOnce) {
  bot("a", R"({"launched":true})");
  auto& ground = built_tray();
  std::optional<std::size_t> last;
  // Brings last to 1, so that the next update can only come from a new count or from the end of a
  // run.
  pass(last);
  // A ground-all that takes a while: an engine program that never listens.
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", link_fake_engine(work_dir() / "fake").string());
  ScopedEnv exits(doubles::kFakeEngineExit, "3");
  connect::ConnectTiming slow = quick_timing();
  // More start pings stretch the wait for the engine, so the run is still going while the second
  // bot is added and the next pass is checked.
  slow.start_pings = 100;
  ::testing::internal::CaptureStderr();
  main::on_tray_menu_event(app, "ground", ground, slow);
  EXPECT_EQ(ground.state().text, "Grounding bots...");
  bot("b", R"({"launched":true})");
  // The count went from 1 to 2, and that alone replaces the grounding text and enables the entry
  // again, without waiting for the run to end.
  EXPECT_EQ(pass(last), (std::vector<std::string>{"ground text Ground all 2 bots", "ground enabled 1",
                                                  "tooltip Tessivar Hub \xC2\xB7 2 bots launched"}));
  std::string err;
  // last is now 2 and the files no longer change, so only the flag set at the end of the run can
  // make another pass report an update.
  EXPECT_TRUE(eventually([&] { return !pass(last).empty(); }, 60s)) << "the run's end updates once more";
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("ground all bots: ")) << err;
}

}  // namespace
}  // namespace tessivar::testing
