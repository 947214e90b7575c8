// probe and ensure_running against real engines and the fake engine: use,
// start, replace, refuse, and what is never ended.
#include "connect_rig.hpp"

#include "clients/record.hpp"
#include "doubles/http_double.hpp"
#include "json/value.hpp"
#include "platform/proc_fs.hpp"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include <csignal>
#include <sstream>
#include <thread>

namespace tessivar::testing {
namespace {

using connect::EngineConnection;

// The fake engine's record of its runs: the argv[1] of each, in order.
std::vector<std::string> runs_of(const fs::path& record) {
  std::vector<std::string> runs;
  std::istringstream lines(slurp(record));
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse(line);
    // A line that does not parse, or that has no argv, is passed over and does not count as a run.
    if (!value || !value->contains("argv")) continue;
    const auto& argv = (*value)["argv"];
    // A run without arguments is kept as an empty string, so the size of the list is still the
    // number of runs.
    runs.push_back(argv.size() > 1 ? argv[1].get<std::string>() : std::string());
  }
  return runs;
}

// Whether the process is gone, reaped included (a zombie still exists).
bool gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Adds what a usable connection must look like on the fixture's port, and which program really
// listens there. The tests compare both, because a right answer alone does not tell whether the
// engine was kept or replaced.
class EngineTest : public ConnectTest {
 protected:
  EngineConnection expected_connection() { return {base(), hub_secret(), "hub"}; }

  // The program on the port, as the kernel names it.
  std::optional<fs::path> listener_exe() {
    // With no owner there is no pid to look up; the empty result then compares unequal to any
    // expected path.
    auto owner = platform::port_owner(port);
    if (!owner) return std::nullopt;
    return platform::read_proc_exe(static_cast<pid_t>(*owner));
  }
};

// ---- the real engine ----

TEST_F(EngineTest, ARunningEngineIsUsedWithoutASecondStart) {
  fs::path record = work("record.jsonl");
  ScopedEnv recording(doubles::kFakeEngineRecord, record.c_str());
  // Were anything started, it would be this program, and it records its runs.
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", link_fake_engine(work("other")).c_str());
  Started engine = serve(TESSIVAR_ENGINE_BIN);
  ASSERT_TRUE(listens(engine));

  auto connection = run(connect::ensure_running("hub", quick_timing()));
  // Two layers: the outer one is empty when the call did not finish, the inner one holds the
  // connection or the error text. The outer must be tested first, here and in the tests below.
  ASSERT_TRUE(connection && *connection) << (connection ? connection->error() : "");
  EXPECT_EQ(connection->value(), expected_connection());
  // The same process must still own the port, since a replacement would give the same address and
  // secret.
  EXPECT_EQ(platform::port_owner(port), engine.child.pid());
  EXPECT_TRUE(runs_of(record).empty()) << slurp(record);
}

TEST_F(EngineTest, WithNothingRunningItStartsTheEngineAndReapsItOnceStopped) {
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", TESSIVAR_ENGINE_BIN);
  auto connection = run(connect::ensure_running("hub", quick_timing()));
  ASSERT_TRUE(connection && *connection) << (connection ? connection->error() : "");
  EXPECT_EQ(connection->value(), expected_connection());
  // Taken while the engine still listens: after the shutdown the port has no owner to ask.
  auto pid = platform::port_owner(port);
  ASSERT_TRUE(pid);
  // The kernel reports the resolved path, so the expected one is made canonical before comparing.
  EXPECT_EQ(listener_exe(), fs::canonical(TESSIVAR_ENGINE_BIN));

  HttpReply stopped = call(port, {"POST", "/engine/v1/shutdown", connection->value().secret, {}, {}, {}});
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  // The hub's reaper is the only work left; it ends once the engine has.
  drain(20s);
  EXPECT_TRUE(gone(*pid));
  EXPECT_EQ(platform::port_owner(port), std::nullopt);
}

// The same finding has two outcomes: the probe only reports the other backend, while
// ensure_running ends that engine and starts its own.
TEST_F(EngineTest, AnEngineOfAnotherBackendIsRefusedByTheProbeAndReplaced) {
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", TESSIVAR_ENGINE_BIN);
  Started other = serve(TESSIVAR_ENGINE_BIN, {{"TESSIVAR_BACKEND_URL", "http://127.0.0.1:1"}});
  ASSERT_TRUE(listens(other));

  auto probed = run(connect::probe("hub", quick_timing()));
  ASSERT_TRUE(probed);
  ASSERT_FALSE(*probed);
  EXPECT_EQ(probed->error(), "The Tessivar Engine on " + base() +
                                 " cannot be used: it uses another Tessivar server (http://127.0.0.1:1).");
  EXPECT_EQ(platform::port_owner(port), other.child.pid()) << "the probe ends nothing";

  auto connection = run(connect::ensure_running("hub", quick_timing()));
  ASSERT_TRUE(connection && *connection) << (connection ? connection->error() : "");
  EXPECT_TRUE(other.child.wait_for(5s)) << "the old engine was ended";
  auto now = platform::port_owner(port);
  ASSERT_TRUE(now);
  EXPECT_NE(*now, other.child.pid());
  // A different pid shows only that something new listens. This probe, which refused the old
  // engine, shows that the new one is usable.
  auto again = run(connect::probe("hub", quick_timing()));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(again->value(), expected_connection());
}

TEST_F(EngineTest, TheProbeNeverStartsAnything) {
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", TESSIVAR_ENGINE_BIN);
  auto probed = run(connect::probe("hub", quick_timing()));
  ASSERT_TRUE(probed && *probed);
  // Nothing running is a success with an empty value, distinct from both a connection and an
  // error.
  EXPECT_EQ(probed->value(), std::nullopt);
  // A start would need a moment to reach the port, so looking at once could miss it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(platform::port_owner(port), std::nullopt);
  EXPECT_FALSE(fs::exists(engine_dir() / "logs"));
  // It made the hub's record all the same.
  EXPECT_TRUE(fs::exists(engine_dir() / "clients" / "hub.json"));
}

// ---- the fake engine ----

TEST_F(EngineTest, AnOutdatedEngineIsReplacedByTheNewestBuild) {
  install_build("0.1.31");
  fs::path newest = install_build("0.1.32");
  ScopedEnv version(doubles::kFakeEngineVersion, "0.1.32");  // what the builds report
  // The version in the child's own environment wins over the one set above: this engine reports
  // 0.1.30 while both builds report 0.1.32.
  Started old = serve(link_fake_engine(work("old")), {{doubles::kFakeEngineVersion, "0.1.30"}});
  ASSERT_TRUE(listens(old));

  auto ping = run(connect::ping(base(), "hub", hub_secret(), "http://127.0.0.1:9", quick_timing()));
  // Outdated is an outcome of its own, with the reason and the running version. The probe still
  // accepts such an engine; only ensure_running acts on it.
  EXPECT_EQ(ping, connect::PingOutcome(connect::Outdated{"it runs 0.1.30 and 0.1.32 is installed", "0.1.30"}));
  auto probed = run(connect::probe("hub", quick_timing()));
  ASSERT_TRUE(probed && *probed);
  EXPECT_EQ(probed->value(), expected_connection()) << "the probe uses an outdated engine";

  auto connection = run(connect::ensure_running("hub", quick_timing()));
  ASSERT_TRUE(connection && *connection) << (connection ? connection->error() : "");
  EXPECT_TRUE(old.child.wait_for(5s));
  EXPECT_EQ(listener_exe(), fs::canonical(newest));
}

// The installed 0.1.32 makes the running 0.1.30 outdated, but the named program is the one that
// would be started. It offers the same version, an older one or none at all, so a replacement
// would gain nothing.
TEST_F(EngineTest, AnOutdatedEngineIsKeptWhenTheProgramToStartIsNoNewer) {
  install_build("0.1.32");
  fs::path record = work("record.jsonl");
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", link_fake_engine(work("named")).c_str());
  for (const char* offered : {"0.1.30", "0.1.29", "none"}) {
    ScopedEnv version(doubles::kFakeEngineVersion, offered);  // what the named program reports
    Started old = serve(link_fake_engine(work("old")), {{doubles::kFakeEngineVersion, "0.1.30"}});
    ASSERT_TRUE(listens(old));
    // Set only after the old engine is up, so that its own run is not recorded and the file shows
    // just what ensure_running runs.
    ScopedEnv recording(doubles::kFakeEngineRecord, record.c_str());

    auto connection = run(connect::ensure_running("hub", quick_timing()));
    ASSERT_TRUE(connection && *connection) << offered << ": " << (connection ? connection->error() : "");
    EXPECT_EQ(connection->value(), expected_connection()) << offered;
    EXPECT_EQ(platform::port_owner(port), old.child.pid()) << offered << ": the user's engine was ended";
    // Exactly one run: the program was asked for its version and then not started.
    EXPECT_EQ(runs_of(record), std::vector<std::string>{"--version"}) << offered;
    fs::remove(record);
  }
}

// The program comes up and answers, but with a wrong proof. With 250 pings and a pause of 20 ms
// the wait lasts about 5 s, plus the time of the pings themselves.
TEST_F(EngineTest, AStartThatNeverProvesItselfSaysWhy) {
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", link_fake_engine(work("named")).c_str());
  ScopedEnv proof(doubles::kFakeEngineProof, "wrong");
  // Every ping is refused, so the wait runs to its end: a short one, still
  // long enough for the program to come up.
  auto connection = run(connect::ensure_running("hub", {.ping_timeout = 10s, .start_pause = 20ms, .start_pings = 250}));
  ASSERT_TRUE(connection);
  ASSERT_FALSE(*connection);
  // "started but cannot be used" is the text when something answered the pings; the next test has
  // the text for when nothing did.
  EXPECT_EQ(connection->error(),
            "Tessivar Engine started but cannot be used: it could not prove it is your Tessivar Engine.");
}

TEST_F(EngineTest, AStartThatNeverAnswersPointsAtTheLogAndIsReaped) {
  fs::path record = work("record.jsonl");
  ScopedEnv recording(doubles::kFakeEngineRecord, record.c_str());
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", link_fake_engine(work("named")).c_str());
  ScopedEnv exits(doubles::kFakeEngineExit, "3");
  // Ten pings with 20 ms between them give up after roughly 200 ms.
  auto connection = run(connect::ensure_running("hub", {.ping_timeout = 10s, .start_pause = 20ms, .start_pings = 10}));
  ASSERT_TRUE(connection);
  ASSERT_FALSE(*connection);
  EXPECT_EQ(connection->error(), "Tessivar Engine did not start. See ~/.tessivar/engine/logs/engine.log.");

  // The program may come up only after the pings have given up.
  ASSERT_TRUE(eventually([&] { return slurp(record).find('\n') != std::string::npos; }, 20s));
  auto value = json::parse(slurp(record).substr(0, slurp(record).find('\n')));
  ASSERT_TRUE(value && value->contains("pid")) << slurp(record);
  // The program never listened, so port_owner cannot name it; its own record is the only source of
  // the pid.
  auto pid = (*value)["pid"].get<std::uint32_t>();
  // Lets the hub's reaper finish. Until the child is reaped, kill with signal 0 still finds it and
  // gone() would be false.
  drain(20s);
  EXPECT_TRUE(gone(pid)) << "left a zombie";
}

// Two failures before any engine runs: no program to be found, then one that is found but cannot
// be executed.
TEST_F(EngineTest, AStartFailureNamesTheReason) {
  auto missing = run(connect::ensure_running("hub", quick_timing()));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error(), "Tessivar Engine is not installed.");

  // Not executable, for root too: exec needs an execute bit.
  fs::path plain = work("plain") / programs::kEngine;
  // The file is accepted as the program to start, or the answer would again be "not installed";
  // the refusal comes from the system.
  put(plain, "#!/bin/sh\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", plain.c_str());
  auto refused = run(connect::ensure_running("hub", quick_timing()));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "Could not start Tessivar Engine: Permission denied (os error 13)");
}

TEST_F(EngineTest, AProgramNamedWithoutAFolderIsTheFileHereNotOneOnThePath) {
  fs::path here = work("here");
  link_fake_engine(here);
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", "tessivar-engine");
  // The folder "here" is not on this path, so a lookup by PATH could not find the program.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  fs::path was = fs::current_path();
  fs::current_path(here);
  auto connection = run(connect::ensure_running("hub", quick_timing()));
  // The working folder belongs to the whole process. It is put back before the first ASSERT, which
  // returns on failure and would leave later tests in the wrong place.
  fs::current_path(was);
  ASSERT_TRUE(connection && *connection) << (connection ? connection->error() : "");
  EXPECT_EQ(listener_exe(), fs::canonical(here / programs::kEngine));
}

// An engine that fails the check is ended when its program name says it is one, even if the kernel
// marks the file as deleted. A program of another name is refused instead, as the next test shows.
TEST_F(EngineTest, AnEngineProgramThatCannotBeUsedIsEndedEvenOnceItsFileIsGone) {
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", link_fake_engine(work("named")).c_str());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string reason;
    // Cases that leave this out run under the usual program name.
    std::string program = std::string(programs::kEngine);
  };
  const Case cases[] = {
      {"marker in capitals", {{doubles::kFakeEngineMarker, "Tessivar"}}, "it is not a Tessivar Engine"},
      {"no proof", {{doubles::kFakeEngineProof, "none"}}, "it could not prove it is your Tessivar Engine"},
      // The program name is compared without regard to ASCII case.
      {"program name in capitals",
       {{doubles::kFakeEngineProof, "none"}},
       "it could not prove it is your Tessivar Engine",
       "TESSIVAR-ENGINE"},
  };
  for (const Case& c : cases) {
    fs::path program = link_fake_engine(work("old"), c.program);
    Started old = serve(program, c.env);
    ASSERT_TRUE(listens(old)) << c.name;
    // A pruned build: the kernel now names the program "... (deleted)".
    fs::remove(program);
    // The probe comes first because it ends nothing: the old engine is still there for
    // ensure_running to replace.
    auto probed = run(connect::probe("hub", quick_timing()));
    ASSERT_TRUE(probed && !*probed) << c.name;
    EXPECT_EQ(probed->error(), "The Tessivar Engine on " + base() + " cannot be used: " + c.reason + ".");

    auto connection = run(connect::ensure_running("hub", quick_timing()));
    ASSERT_TRUE(connection && *connection) << c.name << ": " << (connection ? connection->error() : "");
    EXPECT_TRUE(old.child.wait_for(5s)) << c.name;
    EXPECT_EQ(listener_exe(), fs::canonical(work("named") / programs::kEngine)) << c.name;
    // Ends the engine just started, so that the next case's old engine can take the port.
    ASSERT_TRUE(
        run(connect::clear_port_conflict(base(), "hub", hub_secret(), "http://127.0.0.1:9", "test", quick_timing())));
  }
}

// The listener lives in the test process itself, so ending the owner of the port would end the
// test run.
TEST_F(EngineTest, AnotherProgramOnThePortIsNeverEnded) {
  ScopedEnv exe("TESSIVAR_ENGINE_EXE", link_fake_engine(work("named")).c_str());
  std::string error;
  auto listener = doubles::HttpDouble::on_port(
      port, [](const doubles::ReceivedRequest&, doubles::Connection& c) { c.reply(404, "not here"); }, error);
  ASSERT_TRUE(listener) << error;

  auto connection = run(connect::ensure_running("hub", quick_timing()));
  ASSERT_TRUE(connection && !*connection);
  EXPECT_EQ(connection->error(), "Another program is using port " + std::to_string(port) +
                                     ", so Tessivar cannot start its Engine (it is not a Tessivar Engine). Close "
                                     "that program or restart the computer, then try again.");
  EXPECT_EQ(platform::port_owner(port), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(listener->received().size(), 1u) << "one ping, and nothing started after the refusal";

  // The reason given is the one the message carries.
  auto cleared = run(connect::clear_port_conflict(base(), "hub", hub_secret(), "http://127.0.0.1:9",
                                                  "it runs 0.1.30 and 0.1.32 is installed", quick_timing()));
  ASSERT_TRUE(cleared && !*cleared);
  // Only the part with the reason is searched for; the rest of the message was compared in full
  // above.
  EXPECT_NE(cleared->error().find("Tessivar cannot start its Engine (it runs 0.1.30 and 0.1.32 is installed)."),
            std::string::npos)
      << cleared->error();
}

// Six callers race to make the hub's record, which does not exist yet. Whoever comes first, all
// must return the secret that ends up in the file; a caller with a secret of its own would hold
// one that no longer matches.
TEST_F(EngineTest, ConcurrentCallsOnAFreshHomeAllGetTheSecretOnDisk) {
  Started engine = serve(link_fake_engine(work("engine")));
  ASSERT_TRUE(listens(engine));
  ASSERT_FALSE(fs::exists(engine_dir() / "clients" / "hub.json"));

  constexpr int kCallers = 6;
  // Sized before the threads start and never resized, so each thread writes its own slot without a
  // lock.
  std::vector<std::optional<Result<EngineConnection, std::string>>> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    callers.emplace_back([&results, i] {
      // Each thread runs its call on its own io_context, so the calls overlap instead of taking
      // turns on one.
      boost::asio::io_context own;
      results[i] = run_task(own, connect::ensure_running("hub", quick_timing()), 30s);
    });
  }
  // Joined before any ASSERT can return: destroying a thread that is still joinable ends the
  // process. It also makes the results complete before they are read.
  for (auto& t : callers) t.join();

  auto on_disk = clients::parse_record(slurp(engine_dir() / "clients" / "hub.json"));
  ASSERT_TRUE(on_disk);
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(results[i] && *results[i]) << i << ": " << (results[i] ? results[i]->error() : "");
    EXPECT_EQ(results[i]->value().secret, on_disk->secret) << i;
  }
  // None of the callers ended or replaced the running engine.
  EXPECT_EQ(platform::port_owner(port), engine.child.pid());
}

}  // namespace
}  // namespace tessivar::testing
