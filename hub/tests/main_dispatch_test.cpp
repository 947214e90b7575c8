// The page commands: matching, argument reading, the refusals of the
// dispatcher and the engine and app commands against a temp home.
#include "connect_rig.hpp"
#include "main/command_table.hpp"
#include "main_rig.hpp"

namespace tessivar::testing {
namespace {

// Near misses of real names (another case, a trailing space, a cut-off end) and strings of
// assorted lengths, including the empty one, must find no row.
TEST(MainDispatch, OnlyWholeNamesOfTheTableAreCommands) {
  const struct {
    std::string name;
    bool command;
  } cases[] = {
      {"open_app", true},
      {"engine_set_stopped", true},
      {"installs_active", true},
      {"release_channel", true},
      {"Open_app", false},
      {"open_app ", false},
      {"open_ap", false},
      {"", false},
      {std::string(20, 'a'), false},
      {std::string(22, 'a'), false},
      {std::string(23, 'a'), false},
      {std::string(24, 'a'), false},
      {std::string(25, 'a'), false},
      {std::string(200, 'a'), false},
      {"engine_set_stoppeD", false},
  };
  for (const auto& c : cases) {
    const main::Row* row = main::match_command(c.name);
    EXPECT_EQ(row != nullptr, c.command) << c.name;
    // Guards against a lookup that returns some other row of the table for a valid name.
    if (row != nullptr) EXPECT_EQ(row->name, c.name);
  }
  RecordingApp app;
  // The same near misses through the dispatcher: the name comes back in the message just as it was
  // sent, trailing space included.
  for (const char* name : {"Open_app", "open_app ", "open_ap"})
    EXPECT_EQ(call_page(app, command(name)), rejected("Command " + std::string(name) + " not found"));
}

// There are two kinds of error text: one for a missing key, and one for a wrong type that names
// what was found and what was expected. Optional text accepts both a missing key and null, while a
// plain value accepts null but still needs the key.
TEST(MainDispatch, EachArgumentKindMissingNullAndOfTheWrongType) {
  using main::ArgKind;
  const nlohmann::json seven = 7;
  const struct {
    ArgKind kind;
    // nlohmann reads {{"k", 7}} as the object {"k":7}, because the inner pair starts with a
    // string. {"a", 1} has no such pairs and becomes a list, which is refused as a whole for its
    // one element that is not a string.
    nlohmann::json args;
    // Compared exactly, since this is the text the page is given.
    std::optional<std::string> error;  // none: read
  } cases[] = {
      {ArgKind::Text, nlohmann::json::object(),
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {ArgKind::Text, {{"k", nullptr}}, "invalid args `k` for command `cmd`: invalid type: null, expected a string"},
      {ArgKind::Text, {{"k", 7}}, "invalid args `k` for command `cmd`: invalid type: integer `7`, expected a string"},
      {ArgKind::Text, {{"k", "x"}}, std::nullopt},
      {ArgKind::OptionalText, nlohmann::json::object(), std::nullopt},
      {ArgKind::OptionalText, {{"k", nullptr}}, std::nullopt},
      {ArgKind::OptionalText,
       {{"k", true}},
       "invalid args `k` for command `cmd`: invalid type: boolean `true`, expected a string"},
      {ArgKind::TextList, nlohmann::json::object(),
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {ArgKind::TextList,
       {{"k", nullptr}},
       "invalid args `k` for command `cmd`: invalid type: null, expected a list of strings"},
      {ArgKind::TextList,
       {{"k", {"a", 1}}},
       "invalid args `k` for command `cmd`: invalid type: sequence, expected a list of strings"},
      {ArgKind::TextList,
       {{"k", "a"}},
       "invalid args `k` for command `cmd`: invalid type: string \"a\", expected a list of strings"},
      {ArgKind::Value, nlohmann::json::object(),
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {ArgKind::Value, {{"k", nullptr}}, std::nullopt},
      {ArgKind::Number, nlohmann::json::object(),
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {ArgKind::Number, {{"k", nullptr}}, "invalid args `k` for command `cmd`: invalid type: null, expected a number"},
      {ArgKind::Number,
       {{"k", "12"}},
       "invalid args `k` for command `cmd`: invalid type: string \"12\", expected a number"},
      {ArgKind::Number, {{"k", 12}}, std::nullopt},
      {ArgKind::Boolean, nlohmann::json::object(),
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {ArgKind::Boolean,
       {{"k", nullptr}},
       "invalid args `k` for command `cmd`: invalid type: null, expected a boolean"},
      {ArgKind::Boolean,
       {{"k", 1.5}},
       "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected a boolean"},
      {ArgKind::Boolean, {{"k", false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = main::read_arg(&c.args, "cmd", {"k", c.kind});
    // Turns the result into an optional error, so a successful read equals an empty one. The value
    // that was read is not compared here.
    EXPECT_EQ(read ? std::nullopt : std::optional(read.error()), c.error) << c.args.dump();
  }
  auto number = main::read_arg(&seven, "cmd", {"k", ArgKind::Number});
  EXPECT_FALSE(number) << "arguments that are not an object hold no key";
  // A null pointer stands for a call whose payload was bytes rather than JSON, which gets its own
  // message instead of the plain missing key one.
  auto bytes = main::read_arg(nullptr, "cmd", {"k", ArgKind::Text});
  EXPECT_EQ(bytes.error(),
            "invalid args `k` for command `cmd`: command cmd expected a value for key k but the IPC call "
            "used a bytes payload");
}

// Permission comes before arguments: open_app without an id is refused by the ACL for the remote
// caller, and only the main page learns that the id is missing. A message that cannot be parsed
// has no name to quote, which leaves two spaces in its refusal.
TEST(MainDispatch, RefusalsReachThePageAsTheirTexts) {
  RecordingApp app;
  const struct {
    std::string message;
    // Chooses the caller: the main page, or remote content using the main names.
    bool trusted;
    main::Answer answer;
  } cases[] = {
      {command("no_such_command"), true, rejected("Command no_such_command not found")},
      {command("open_app"), false, rejected("Command open_app not allowed by ACL")},
      {command("release_channel", nlohmann::json::object(), std::nullopt), true,
       rejected("Command release_channel not allowed by ACL")},
      {command("release_channel", nlohmann::json::object(), "0123456789abcdef0123456789abcdeF"), true,
       rejected("Command release_channel not allowed by ACL")},
      {"not json", true, rejected("Command  not allowed by ACL")},
      {command("open_app"), true,
       rejected("invalid args `id` for command `open_app`: command open_app missing required key id")},
      {command("engine_set_stopped", {{"stopped", "yes"}}), true,
       rejected("invalid args `stopped` for command `engine_set_stopped`: invalid type: string \"yes\", expected a "
                "boolean")},
      {command("app_latest", {{"id", 5}}), true,
       rejected("invalid args `id` for command `app_latest`: invalid type: integer `5`, expected a string")},
      {command("release_channel"), true, value("\"stable\"")},
      {command("installs_active"), true, value("[]")},
  };
  // Bears the main names but holds remote content, so the names alone must not open the commands.
  const config::Caller remote{"main", "main", config::Content::Remote};
  for (const auto& c : cases)
    EXPECT_EQ(call_page(app, c.message, c.trusted ? kMainPage : remote), c.answer) << c.message;
  // The answer already holds JSON text and goes in as it is: [1] stays a list and is not quoted as
  // a string.
  EXPECT_EQ(main::reply_text(value("[1]")), "{\"ok\":true,\"value\":[1]}");
  EXPECT_EQ(main::reply_text(rejected("no")), "{\"ok\":false,\"error\":\"no\"}");
}

// Adds registered apps and the stop marker to the connection rig's temp home. Commands go through
// the one RecordingApp, as a page's calls would, and the tests then look at the answers, the files
// and the engine's port.
class MainCommandsTest : public ConnectTest {
 protected:
  fs::path entries() const { return home.path() / ".local/share/tessivar/installed"; }
  // An installed app as its installer registers it; no version marks a
  // development copy.
  void register_app(std::string_view display, std::string_view program, const std::string& version) {
    fs::path dir = home.path() / "apps" / display;
    fs::create_directories(dir);
    // A real executable, so the entry points at a program that exists and can be started.
    // Overwriting lets a test register the same app again.
    fs::copy_file("/bin/sleep", dir / program, fs::copy_options::overwrite_existing);
    nlohmann::json entry = {{"InstallLocation", dir.string()}};
    if (!version.empty()) entry["DisplayVersion"] = version;
    fs::create_directories(entries());
    // The temporary stream is closed at the end of this statement, so the entry is complete on
    // disk before a command reads it.
    std::ofstream(entries() / (std::string(display) + ".json")) << json::write_compact(entry);
  }
  fs::path stopped() const { return engine_dir() / "stopped.json"; }

  RecordingApp app;
};

TEST_F(MainCommandsTest, AppsStateRowsFromInstalledAppsAndTwoCallsAtOnce) {
  register_app("Tessivar Pallex", "tessivar-pallex", "2.1.0");
  register_app("Tessivar Darovo", "tessivar-darovo", "");
  // The table's apps appear in a fixed order, installed or not. Darovo was registered without a
  // version, so it counts as installed but has a null version and devCopy true. Comparing the raw
  // text also pins the order of the keys.
  const std::string expected =
      "[{\"id\":\"quodex\",\"installed\":false,\"version\":null,\"running\":false,\"devCopy\":false},"
      "{\"id\":\"nimbrel\",\"installed\":false,\"version\":null,\"running\":false,\"devCopy\":false},"
      "{\"id\":\"pallex\",\"installed\":true,\"version\":\"2.1.0\",\"running\":false,\"devCopy\":false},"
      "{\"id\":\"tinduro\",\"installed\":false,\"version\":null,\"running\":false,\"devCopy\":false},"
      "{\"id\":\"darovo\",\"installed\":true,\"version\":null,\"running\":false,\"devCopy\":true},"
      "{\"id\":\"shellet\",\"installed\":false,\"version\":null,\"running\":false,\"devCopy\":false},"
      "{\"id\":\"shellet-plus\",\"installed\":false,\"version\":null,\"running\":false,\"devCopy\":false}]";
  std::vector<std::future<std::optional<main::Answer>>> calls;
  // launch::async forces separate threads; with the default policy the calls could be put off
  // until get() and run one after the other.
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return call_page(app, command("apps_state")); }));
  for (auto& call : calls) EXPECT_EQ(call.get(), value(expected));

  EXPECT_EQ(call_page(app, command("app_installed", {{"id", "pallex"}})), value("true"));
  EXPECT_EQ(call_page(app, command("app_installed", {{"id", "quodex"}})), value("false"));
  // An unknown id is answered with false, not with a rejection.
  EXPECT_EQ(call_page(app, command("app_installed", {{"id", "hub"}})), value("false")) << "not in the table";
}

TEST_F(MainCommandsTest, OpenAppStartsTheProgramOrSaysWhyNot) {
  EXPECT_EQ(call_page(app, command("open_app", {{"id", "hub"}})), rejected("This app is not installed."));
  EXPECT_EQ(call_page(app, command("open_app", {{"id", "quodex"}})), rejected("This app is not installed."));
  // The registered program is gone: not installed either.
  register_app("Tessivar Quodex", "tessivar-quodex", "1.0");
  // The entry stays while its program goes, so open_app has to look at the file and not just at
  // the entry.
  fs::remove(home.path() / "apps" / "Tessivar Quodex" / "tessivar-quodex");
  EXPECT_EQ(call_page(app, command("open_app", {{"id", "quodex"}})), rejected("This app is not installed."));

  // A program that records its start.
  const fs::path marker = home.path() / "started";
  fs::path dir = home.path() / "apps" / "Tessivar Nimbrel";
  register_app("Tessivar Nimbrel", "tessivar-nimbrel", "1.0");
  // Replaces the copied program with a script. The stream must be closed before the start, because
  // Linux refuses to execute a file that is still open for writing.
  std::ofstream(dir / "tessivar-nimbrel") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  fs::permissions(dir / "tessivar-nimbrel", fs::perms::owner_all);
  EXPECT_EQ(call_page(app, command("open_app", {{"id", "nimbrel"}})), value("null"));
  // The null answer says that the program was started, not that it has finished, so the marker is
  // waited for.
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); }, 10s));

  // The command-line app needs the system's terminal program.
  register_app("Tessivar Shellet", "tessivar", "1.0");
  // PATH now names a folder this test never creates, so the search for a terminal program ends in
  // error 2, whose text the rejection carries.
  ScopedEnv no_terminal{"PATH", (home.path() / "empty").string()};
  auto shellet = call_page(app, command("open_app", {{"id", "shellet"}}));
  ASSERT_TRUE(shellet);
  EXPECT_FALSE(shellet->ok);
  // The answer is JSON text, hence the leading quote. Only the start is compared, so the message
  // may go on after the system's error.
  EXPECT_TRUE(shellet->json.starts_with("\"Could not open a terminal: No such file or directory (os error 2)"))
      << shellet->json;
}

// The marker keeps the hub from starting an engine, but not from connecting to one that already
// runs. The three stages depend on this order: marker with no engine, marker with an engine,
// marker removed.
TEST_F(MainCommandsTest, TheStopMarkerIsRecordedAndHonoured) {
  EXPECT_EQ(call_page(app, command("engine_set_stopped", {{"stopped", true}})), value("null"));
  EXPECT_TRUE(fs::exists(stopped()));
  // Stopped and nothing listening: the one rejection, and nothing started.
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", TESSIVAR_ENGINE_BIN);
  // The engine's program is named just above, so a start would have been possible and the refusal
  // can only come from the marker.
  EXPECT_EQ(call_page(app, command("engine_connection")), rejected("ENGINE_STOPPED"));
  EXPECT_FALSE(platform::port_owner(port));

  // Stopped, with the user's engine running: its connection.
  Started engine = serve(TESSIVAR_ENGINE_BIN);
  ASSERT_TRUE(listens(engine));
  // The marker is still in place here. The values are escaped as JSON strings and the keys stand
  // in their declared order, because the answer is compared as text.
  const std::string expected = "{\"baseUrl\":" + json::string_text(base()) +
                               ",\"secret\":" + json::string_text(hub_secret()) + ",\"app\":\"hub\"}";
  EXPECT_EQ(call_page(app, command("engine_connection")), value(expected));

  EXPECT_EQ(call_page(app, command("engine_set_stopped", {{"stopped", false}})), value("null"));
  // Clearing the stop removes the file, so its mere absence means not stopped.
  EXPECT_FALSE(fs::exists(stopped()));
  // The same process must still own the port: neither setting changes the running engine.
  EXPECT_EQ(platform::port_owner(port), engine.child.pid()) << "the command only records the stop";
}

// The counterpart of the marker test: with no marker and nothing listening, asking for the
// connection is enough to start the engine, and the answer comes once there is a connection to
// give.
TEST_F(MainCommandsTest, WithoutTheMarkerTheEngineIsStarted) {
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", TESSIVAR_ENGINE_BIN);
  auto connection = call_page(app, command("engine_connection"));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->ok) << connection->json;
  auto parsed = json::parse(connection->json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["baseUrl"], base());
  EXPECT_EQ((*parsed)["app"], "hub");
  // Checked on the raw text, because a parsed object does not show the order in which the keys
  // were written.
  EXPECT_TRUE(connection->json.starts_with("{\"baseUrl\":")) << "the declared key order";
  EXPECT_TRUE(platform::port_owner(port));
}

}  // namespace
}  // namespace tessivar::testing
