// The engine need watch: the decision over what the engine's files say,
// then passes over fixture files against the real engine.
#include "connect_rig.hpp"
#include "json/value.hpp"
#include "main/need.hpp"
#include "platform/proc_fs.hpp"

#include <fstream>

namespace tessivar::testing {
namespace {

using Json = std::optional<nlohmann::json>;

// Text that does not parse gives nullopt, the same value the table uses for an absent file, so a
// typo in a fixture literal would quietly test absence instead of content.
Json parsed(std::string_view text) {
  auto value = json::parse(text);
  return value ? Json(std::move(*value)) : std::nullopt;
}

TEST(MainNeed, TheDecisionOverTheFiles) {
  const Json in = parsed(R"({"profile":{"sub":"u1","name":"A"}})");
  const Json on = parsed(R"({"enabled":true})");
  const Json off = parsed(R"({"enabled":false})");
  const Json granted = parsed(R"({"users":{"u1":{"app-x":{"scopes":["chat"]}}}})");
  // The rows pin one rule: a user must be signed in, and then either the phone file is on, or the
  // gateway is on and that user's own grants are a non-empty object. Only a JSON true counts as
  // on; the text "true" and the number 1 do not.
  const struct {
    std::string name;
    // Filled by position in each row: gateway settings, account, grants, phone. Every slot takes
    // the same kind of value, so a swapped pair still compiles.
    main::NeedFiles files;
    bool needed;
  } cases[] = {
      {"nothing", {}, false},
      {"signed out, phone on, gateway on with grants", {on, std::nullopt, granted, on}, false},
      {"signed in, phone on", {std::nullopt, in, std::nullopt, on}, true},
      {"signed in, gateway on with grants", {on, in, granted, std::nullopt}, true},
      {"signed in, gateway on, the user's grants empty", {on, in, parsed(R"({"users":{"u1":{}}})"), off}, false},
      {"signed in, gateway on, grants of another user", {on, in, parsed(R"({"users":{"u2":{"a":{}}}})"), off}, false},
      {"signed in, gateway on, the user's grants not an object",
       {on, in, parsed(R"({"users":{"u1":["a"]}})"), off},
       false},
      {"signed in, gateway on, users not an object", {on, in, parsed(R"({"users":[{"u1":{"a":{}}}]})"), off}, false},
      {"signed in, gateway off, grants present", {off, in, granted, off}, false},
      {"signed in, gateway enabled as text", {parsed(R"({"enabled":"true"})"), in, granted, off}, false},
      {"signed in, phone enabled as 1", {std::nullopt, in, std::nullopt, parsed(R"({"enabled":1})")}, false},
      {"sub a number", {on, parsed(R"({"profile":{"sub":7}})"), granted, on}, false},
      {"profile not an object", {on, parsed(R"({"profile":"u1"})"), granted, on}, false},
      {"no profile", {on, parsed(R"({"sub":"u1"})"), granted, on}, false},
      {"account not an object", {on, parsed(R"(["u1"])"), granted, on}, false},
      {"phone file not an object", {std::nullopt, in, std::nullopt, parsed("true")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(main::apps_need_engine(c.files), c.needed) << c.name;
  EXPECT_EQ(main::signed_in_user(in), "u1");
  EXPECT_EQ(main::signed_in_user(parsed(R"({"profile":{"sub":""}})")), "");
}

class MainNeedTest : public ConnectTest {
 protected:
  // The stream is a temporary, closed at the end of the statement, so a following pass reads the
  // whole text. An existing file is replaced.
  void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  fs::path root() const { return home.path() / ".tessivar"; }
  // One pass; what it wrote to standard error.
  std::string pass() {
    ::testing::internal::CaptureStderr();
    // EXPECT rather than ASSERT: a failed pass must still go on to the next line, which ends the
    // capture begun above.
    EXPECT_TRUE(finish(main::engine_need_pass(quick_timing())));
    return ::testing::internal::GetCapturedStderr();
  }
  // Goes from the port to its owner's pid and from there to the program file in /proc. A free port
  // or an unreadable program link gives false, and so does another program holding the port.
  bool engine_runs() {
    auto owner = platform::port_owner(port);
    auto exe = owner ? platform::read_proc_exe(static_cast<pid_t>(*owner)) : std::nullopt;
    return exe && platform::is_program(*exe, programs::kEngine);
  }

  ScopedEnv exe{"TESSIVAR_ENGINE_EXE", TESSIVAR_ENGINE_BIN};
};

TEST_F(MainNeedTest, NotNeededStartsNothing) {
  write(root() / "engine" / "phone.json", R"({"enabled":true})");
  write(root() / "apps" / "settings.json", R"({"enabled":true})");
  // The bot's flag is text, not a JSON true, so it does not count as launched. The two switches
  // above do not count either, as no account file names a user.
  write(root() / "darovo" / "bots" / "a" / "state.json", R"({"launched":"true"})");
  EXPECT_EQ(pass(), "");
  EXPECT_FALSE(platform::port_owner(port));
}

TEST_F(MainNeedTest, ALaunchedBotStartsTheEngineUnlessStopped) {
  // No account is written here: a launched bot needs the engine even with nobody signed in.
  write(root() / "darovo" / "bots" / "a" / "state.json", R"({"launched":true})");
  ASSERT_TRUE(connect::set_stopped(true));
  EXPECT_EQ(pass(), "") << "stopped: nothing reported";
  EXPECT_FALSE(platform::port_owner(port)) << "stopped: nothing started";

  ASSERT_TRUE(connect::set_stopped(false));
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(engine_runs());
  auto first = platform::port_owner(port);
  EXPECT_EQ(pass(), "") << "running and proved: a quiet pass";
  EXPECT_EQ(platform::port_owner(port), first) << "nothing else started";
}

TEST_F(MainNeedTest, TheSignedInUsersPhoneStartsTheEngine) {
  write(root() / "engine" / "account.json", R"({"profile":{"sub":"u1"}})");
  write(root() / "engine" / "phone.json", R"({"enabled":true})");
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(engine_runs());
}

TEST_F(MainNeedTest, AFailedStartIsReported) {
  write(root() / "engine" / "account.json", R"({"profile":{"sub":"u1"}})");
  write(root() / "apps" / "settings.json", R"({"enabled":true})");
  write(root() / "apps" / "grants.json", R"({"users":{"u1":{"app-x":{}}}})");
  // Hides the fixture's engine path with one that does not exist, so the need is found but the
  // start fails.
  ScopedEnv none("TESSIVAR_ENGINE_EXE", (home.path() / "no-engine").string());
  std::string err = pass();
  EXPECT_TRUE(err.starts_with("engine for connected apps: ")) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  // Together with the check of the ending, one newline means the whole report is a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace tessivar::testing
