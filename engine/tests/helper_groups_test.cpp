// The built engine and what its helpers leave when it is killed outright:
// the process groups of MCP servers, runners and the orphans it adopted are
// recorded while they run, and the next start ends what they still hold,
// while processes that only share an id with a recorded group run on.
#include "darovo_api/darovo_api.hpp"
#include "doubles/fake_mcp.hpp"
#include "doubles/fake_runner.hpp"
#include "json/value.hpp"
#include "main/last_stop.hpp"
#include "platform/files.hpp"
#include "platform/proc_fs.hpp"
#include "platform/run_mark.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/process_state.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>

namespace tessivar::testing {
namespace {

using namespace std::chrono_literals;

// The JSON lines of a file that the doubles append to.
std::vector<nlohmann::json> helper_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (auto value = json::parse(line)) out.push_back(*value);
  }
  return out;
}

std::string helper_boot() {
  std::string boot = platform::read_small_file("/proc/sys/kernel/random/boot_id", 128).value_or("");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  return boot;
}

bool helper_alive(long pid) { return !process_ended(static_cast<std::uint32_t>(pid)); }

// The built engine on a temp home, started and killed as a test says; each
// start waits for its own start line.
struct HelperEngine {
  HelperEngine() {
    std::filesystem::create_directories(root / "engine");
    hub = hub_secret(home);
    ::setenv("TESSIVAR_ENGINE_PORT", "0", 1);
    ::unsetenv("TESSIVAR_ENGINE_IDLE_SECS");
  }
  ~HelperEngine() {
    if (run.valid() && run.wait_for(0s) != std::future_status::ready && pid > 0) ::kill(pid, SIGKILL);
  }

  std::filesystem::path groups_file() const { return root / "engine" / "helper-groups.json"; }

  // The pgids the engine has recorded now.
  std::set<long> recorded() const {
    std::set<long> out;
    auto saved = json::parse(slurp(groups_file()));
    if (!saved || !saved->is_object() || !saved->contains("groups")) return out;
    for (const auto& g : (*saved)["groups"]) out.insert(g.at("pgid").get<long>());
    return out;
  }

  bool start() {
    const std::size_t before = starts();
    run = std::async(std::launch::async, [this] { return run_engine({"serve", "--stay"}, home.path, kRunLimit); });
    return eventually(
        [&] {
          if (starts() == before) return false;
          std::string log = home.log();
          auto at = log.rfind("started on 127.0.0.1:");
          port = static_cast<std::uint16_t>(std::stoul(log.substr(at + 21)));
          pid = std::stol(log.substr(log.find(", pid ", at) + 6));
          return true;
        },
        kStartLimit);
  }

  std::size_t starts() const {
    std::string log = home.log();
    std::size_t n = 0;
    for (auto at = log.find("started on "); at != std::string::npos; at = log.find("started on ", at + 1)) ++n;
    return n;
  }

  bool kill_outright() {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    return run.wait_for(kStopLimit) == std::future_status::ready;
  }

  HttpReply send(const std::string& method, const std::string& target, const std::string& body = "") {
    RequestSpec spec{method, target, hub, {}, body, {}};
    if (!body.empty()) spec.headers.emplace_back("Content-Type", "application/json");
    return call(port, std::move(spec));
  }

  EngineHome home;
  const std::filesystem::path root = home.path / ".tessivar";
  std::string hub;
  std::future<EngineRun> run;
  std::uint16_t port = 0;
  long pid = 0;
};

// Ends what a failed test would leave running.
struct Reaped {
  std::vector<long> pids;
  ~Reaped() {
    for (long pid : pids)
      if (helper_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

TEST(HelperGroups, WhatHelpersOfAKilledEngineLeftEndsAtTheNextStart) {
  HelperEngine engine;
  const auto dir = engine.home.path;
  const auto mcp_starts = dir / "mcp-starts";
  const auto grandchild = dir / "grandchild";
  const auto detached = dir / "detached";
  const auto runner_record = dir / "runner-record";
  const std::string program = doubles::fake_mcp_program().string();
  // A server that forks a process of its group, and one that leaves a
  // process in a session of its own behind and ends (that one comes to the
  // engine, which adopts it).
  std::ofstream(engine.root / "mcp.json") << json::write_compact(nlohmann::json{
      {"mcpServers",
       {{"forking",
         {{"command", program},
          {"env",
           {{"FAKE_MCP_PROTOCOL", "1"},
            {"FAKE_MCP_GRANDCHILD", grandchild.string()},
            {"FAKE_MCP_STARTS", mcp_starts.string()}}}}},
        {"leaving",
         {{"command", program}, {"env", {{"FAKE_MCP_DETACHED", detached.string()}, {"FAKE_MCP_EXIT_CODE", "0"}}}}}}}});
  ::setenv(std::string(darovo_api::kRunnerVariable).c_str(), doubles::fake_runner_program().string().c_str(), 1);
  ::setenv("FAKE_RUNNER_RECORD", runner_record.string().c_str(), 1);
  ASSERT_TRUE(engine.start()) << engine.home.log();

  EXPECT_EQ(engine.send("POST", "/engine/v1/mcp/reload").status, 200);
  // A runner that forks a process of its group and stays in the air.
  const std::string plan =
      R"({"id":"fork","name":"Fork","steps":[{"id":"s1","type":"notify","text":"hi","fake":)"
      R"([{"grandchild":1},{"line":{"type":"step","stepId":"a","status":"running"}},{"end":"stay"}]}]})";
  ASSERT_EQ(engine.send("PUT", "/engine/v1/darovo/bots/fork", plan).status, 200);
  ASSERT_EQ(engine.send("POST", "/engine/v1/darovo/bots/fork/launch").status, 200);
  ASSERT_EQ(engine.send("POST", "/engine/v1/darovo/bots/fork/fly").status, 202);

  long server = 0, runner = 0, runner_grandchild = 0;
  ASSERT_TRUE(eventually(
      [&] {
        auto starts = helper_lines(mcp_starts);
        auto runs = helper_lines(runner_record);
        if (starts.empty() || numbers_in(grandchild).empty() || numbers_in(detached).empty()) return false;
        server = starts[0].at("pid").get<long>();
        for (const auto& line : runs) {
          if (line.contains("pid")) runner = line["pid"].get<long>();
          if (line.contains("grandchild")) runner_grandchild = line["grandchild"].get<long>();
        }
        return runner != 0 && runner_grandchild != 0;
      },
      20s));
  const long server_grandchild = numbers_in(grandchild)[0];
  const long orphan = numbers_in(detached)[0];
  Reaped reaped{{server, runner, server_grandchild, runner_grandchild, orphan}};
  // Recorded: both groups, and the orphan's once the engine adopted it.
  ASSERT_TRUE(eventually(
      [&] {
        auto stat = platform::read_proc_stat(static_cast<pid_t>(orphan));
        auto groups = engine.recorded();
        return stat && stat->ppid == engine.pid && groups.contains(server) && groups.contains(runner) &&
               groups.contains(orphan);
      },
      20s))
      << slurp(engine.groups_file());

  ASSERT_TRUE(engine.kill_outright());
  // The helpers died with the engine; what they started lives on until an
  // engine starts or stops: any of this user's engines ends what carries
  // the mark of a run that is gone, so under a parallel test run another
  // test's engine may end it first.
  EXPECT_TRUE(eventually([&] { return !helper_alive(server) && !helper_alive(runner); }, 10s));

  ASSERT_TRUE(engine.start()) << engine.home.log();
  for (long pid : {server_grandchild, runner_grandchild, orphan}) {
    EXPECT_TRUE(eventually([&] { return !helper_alive(pid); }, 10s)) << pid;
  }
  // The record was cleared of them.
  for (long pgid : {server, runner, orphan}) EXPECT_FALSE(engine.recorded().contains(pgid)) << pgid;
  ::kill(static_cast<pid_t>(engine.pid), SIGINT);
  EXPECT_EQ(engine.run.wait_for(kStopLimit), std::future_status::ready);
  ::unsetenv(std::string(darovo_api::kRunnerVariable).c_str());
  ::unsetenv("FAKE_RUNNER_RECORD");
}

// A recorded group's id now held by a process that is not what the record
// names (another start time, another session) is never touched; one that
// fits is ended, and the record is cleared.
TEST(HelperGroups, OnlyProcessesThatFitTheRecordAreEnded) {
  HelperEngine engine;
  auto sleeper = [](process::Grouping grouping) {
    return start({.program = "/bin/sleep", .args = {"60"}, .grouping = grouping});
  };
  Started fitting = sleeper(process::Grouping::OwnGroup);
  Started reused = sleeper(process::Grouping::OwnGroup);
  Started other_session = sleeper(process::Grouping::NewSession);
  auto stat_of = [](const Started& s) { return platform::read_proc_stat(static_cast<pid_t>(s.child.pid())).value(); };
  const auto ours = static_cast<long>(::getsid(0));
  auto entry = [](long pgid, long sid, std::uint64_t start) {
    return nlohmann::json{{"pgid", pgid}, {"sid", sid}, {"start", start}};
  };
  const nlohmann::json record = {{"boot", helper_boot()},
                                 {"groups",
                                  {entry(fitting.child.pid(), ours, stat_of(fitting).start_time),
                                   // The id as another process would hold it after a reuse: it began at another time.
                                   entry(reused.child.pid(), ours, stat_of(reused).start_time + 1),
                                   // The same id and start, but in another session than the one recorded.
                                   entry(other_session.child.pid(), ours, stat_of(other_session).start_time)}}};
  std::ofstream(engine.groups_file()) << json::write_compact(record);

  ASSERT_TRUE(engine.start()) << engine.home.log();
  EXPECT_TRUE(eventually([&] { return fitting.child.try_wait().has_value(); }, 10s));
  EXPECT_FALSE(reused.child.try_wait());
  EXPECT_FALSE(other_session.child.try_wait());
  EXPECT_TRUE(engine.recorded().empty()) << slurp(engine.groups_file());
  ::kill(static_cast<pid_t>(engine.pid), SIGINT);
  EXPECT_EQ(engine.run.wait_for(kStopLimit), std::future_status::ready);
}

// A server's child that calls setsid while the server runs is in no group
// of ours and no orphan yet; it carries the run's mark. After a kill of the
// engine the next start ends it, and a clean stop ends the one a server of
// that start left; a process marked with a live run is never touched.
TEST(HelperGroups, ADetachedChildOfAHelperEndsByItsRunMark) {
  HelperEngine engine;
  const auto dir = engine.home.path;
  const auto detached = dir / "detached";
  std::ofstream(engine.root / "mcp.json") << json::write_compact(
      nlohmann::json{{"mcpServers",
                      {{"detaching",
                        {{"command", doubles::fake_mcp_program().string()},
                         {"env", {{"FAKE_MCP_PROTOCOL", "1"}, {"FAKE_MCP_DETACHED", detached.string()}}}}}}}});
  // Marked as a run that still runs: this test's own process.
  const std::string live_run = "feed-" + std::to_string(::getpid()) + "-" +
                               std::to_string(platform::read_proc_stat(::getpid()).value().start_time);
  Started live = start({.program = "/bin/sleep",
                        .args = {"60"},
                        .env = {{std::string(process::run_mark::kVariable), live_run}},
                        .grouping = process::Grouping::NewSession});
  const auto record = engine.root / "engine" / main::last_stop::kFile;

  ASSERT_TRUE(engine.start()) << engine.home.log();
  EXPECT_FALSE(main::last_stop::was_clean(record));
  EXPECT_EQ(engine.send("POST", "/engine/v1/mcp/reload").status, 200);
  long first = 0;
  ASSERT_TRUE(eventually(
      [&] {
        auto pids = numbers_in(detached);
        if (pids.empty()) return false;
        first = pids[0];
        return true;
      },
      20s));
  Reaped reaped{{first}};
  auto session_of = [](long pid) { return platform::read_proc_stat(static_cast<pid_t>(pid)).value().sid; };
  EXPECT_EQ(session_of(first), first) << "a session of its own";

  // Any engine's start or stop ends it from here on (see above), this
  // test's next start at the latest.
  ASSERT_TRUE(engine.kill_outright());
  ASSERT_TRUE(engine.start()) << engine.home.log();
  EXPECT_TRUE(eventually([&] { return !helper_alive(first); }, 10s));

  // The server of the new start leaves one of its own.
  EXPECT_EQ(engine.send("POST", "/engine/v1/mcp/reload").status, 200);
  ASSERT_TRUE(eventually([&] { return numbers_in(detached).size() >= 2; }, 20s));
  const long second = numbers_in(detached).back();
  for (long pid : numbers_in(detached)) reaped.pids.push_back(pid);
  ASSERT_TRUE(helper_alive(second));
  ::kill(static_cast<pid_t>(engine.pid), SIGINT);
  ASSERT_EQ(engine.run.wait_for(kStopLimit), std::future_status::ready);
  for (long pid : numbers_in(detached)) EXPECT_TRUE(eventually([&] { return !helper_alive(pid); }, 10s)) << pid;
  EXPECT_TRUE(main::last_stop::was_clean(record)) << slurp(record);
  EXPECT_FALSE(live.child.try_wait()) << "a process of a live run runs on";
}

}  // namespace
}  // namespace tessivar::testing
