// The manager's synchronisation against real children (the fake MCP
// server): which held servers a changed mcp.json, a forced name or a broken
// file stops and starts, the stop sequence for a server that ends at the end
// of its input and for one that ignores it, the first-use start, and the
// engine's exit while a synchronisation holds the table.
#include "mcp/manager.hpp"

#include "doubles/fake_mcp.hpp"
#include "json/value.hpp"
#include "mcp_rig.hpp"
#include "support/process_state.hpp"

#include <gtest/gtest.h>
#include <algorithm>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace tessivar::mcp {
namespace {

using namespace std::chrono_literals;
using testing::McpRig;
using Table = std::map<std::string, std::shared_ptr<McpServer>>;

// The command is set last, so `more` cannot replace it. nlohmann::json sorts object keys, so the
// same members give the same text in whatever order they were listed.
std::string fake_entry(const nlohmann::json& more = nlohmann::json::object()) {
  nlohmann::json entry = more;
  entry["command"] = doubles::fake_mcp_program().string();
  return json::write_compact(entry);
}

// Entries are pasted in as raw JSON in the order given, and names are not escaped, so only plain
// names fit. An empty list gives {"mcpServers":{}}, a valid file without servers.
std::string registry(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text = R"({"mcpServers":{)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) text += ',';
    text += '"' + entries[i].first + "\":" + entries[i].second;
  }
  return text + "}}";
}

// A server that keeps running after its input ends, with a grandchild
// whose pid goes to `pid_file`.
std::string stuck_entry(const std::filesystem::path& pid_file) {
  return fake_entry({{"env", {{"FAKE_MCP_IGNORE_EOF", "1"}, {"FAKE_MCP_GRANDCHILD", pid_file.string()}}}});
}

// A file that is missing or still empty gives an empty list, so tests can poll until the size is
// 1.
std::vector<std::uint32_t> pids_in(const std::filesystem::path& file) {
  std::vector<std::uint32_t> pids;
  std::ifstream in(file);
  for (std::uint32_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Whole lines only: a longer line that merely contains the text does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each case brings up the same base, changes the file or forces a name, and synchronises again.
// Records are compared by pointer: the same record under a name means the server was left alone, a
// different one means it was started anew.
TEST(McpSync, WhatAChangeStopsAndStarts) {
  const std::string a = fake_entry();
  const std::string b = fake_entry({{"env", {{"X", "1"}, {"Y", "2"}}}, {"projectFolder", "/p"}});
  // A failed start also gets a record in the table, so this entry takes part in the comparisons
  // like a running server.
  const std::string missing = R"({"command":"no-such-mcp-program-here"})";
  const std::string off = fake_entry({{"disabled", true}});
  const std::string base = registry({{"a", a}, {"b", b}, {"err", missing}, {"off", off}});
  // Written by hand because fake_entry would sort the keys again. Y before X is the same
  // environment, so b must not restart.
  const std::string b_env_reordered =
      R"({"command":")" + doubles::fake_mcp_program().string() + R"(","projectFolder":"/p","env":{"Y":"2","X":"1"}})";

  // kKept is the same record, kRestarted another one under the same name, kStopped a record that
  // left the table, and kAbsent a name the table does not have afterwards.
  enum Fate { kKept, kRestarted, kStopped, kAbsent };
  const struct {
    const char* name;
    std::string file;
    // The name handed to sync to restart although its entry did not change. It has to match
    // exactly, and a name that is unknown or disabled starts nothing.
    std::optional<std::string> forced;
    // Names left out here are not checked.
    std::map<std::string, Fate> fates;
  } cases[] = {
      {"unchanged", base, std::nullopt, {{"a", kKept}, {"b", kKept}, {"err", kKept}, {"off", kAbsent}}},
      {"env order only",
       registry({{"a", a}, {"b", b_env_reordered}, {"err", missing}, {"off", off}}),
       std::nullopt,
       {{"a", kKept}, {"b", kKept}, {"err", kKept}}},
      {"an extra member changed",
       registry({{"a", a},
                 {"b", fake_entry({{"env", {{"X", "1"}, {"Y", "2"}}}, {"projectFolder", "/q"}})},
                 {"err", missing}}),
       std::nullopt,
       {{"a", kKept}, {"b", kRestarted}, {"err", kKept}}},
      {"disabled",
       registry({{"a", a},
                 {"b", fake_entry({{"env", {{"X", "1"}, {"Y", "2"}}}, {"projectFolder", "/p"}, {"disabled", true}})},
                 {"err", missing}}),
       std::nullopt,
       {{"a", kKept}, {"b", kStopped}, {"err", kKept}}},
      {"gone", registry({{"a", a}, {"err", missing}}), std::nullopt, {{"a", kKept}, {"b", kStopped}, {"err", kKept}}},
      {"restart of a failed start", base, "err", {{"a", kKept}, {"b", kKept}, {"err", kRestarted}}},
      {"restart of a running one", base, "a", {{"a", kRestarted}, {"b", kKept}, {"err", kKept}}},
      {"restart of an unknown name", base, "zzz", {{"a", kKept}, {"b", kKept}, {"err", kKept}, {"zzz", kAbsent}}},
      {"restart of a disabled name", base, "off", {{"a", kKept}, {"b", kKept}, {"off", kAbsent}}},
      {"restart of a name in another case", base, "A", {{"a", kKept}, {"b", kKept}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpRig rig;
    rig.write_file(base);
    ASSERT_TRUE(rig.run(rig.manager->sync(std::nullopt)));
    // This copy shares ownership of the records, so they can still be examined after the manager
    // drops them, and a new record cannot reuse an old address and pass for the same one.
    Table before = rig.table();
    // a, b and err. The disabled entry gets no record.
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(state_text(McpRig::state_of(*before.at("err")).status), "error");
    EXPECT_EQ(McpRig::state_of(*before.at("err")).error,
              "'no-such-mcp-program-here' was not found on PATH. Install it or enter the full path.");
    (void)rig.event_kinds();

    rig.write_file(c.file);
    ASSERT_TRUE(rig.run(rig.manager->sync(c.forced)));
    Table after = rig.table();
    for (const auto& [name, fate] : c.fates) {
      SCOPED_TRACE(name);
      switch (fate) {
        case kKept:
          ASSERT_TRUE(after.contains(name));
          EXPECT_EQ(after.at(name), before.at(name));
          break;
        case kRestarted:
          ASSERT_TRUE(after.contains(name));
          EXPECT_NE(after.at(name), before.at(name));
          // The replaced record is marked as stopping even for err, which had no process to stop.
          EXPECT_TRUE(before.at(name)->stopping.load());
          break;
        case kStopped:
          EXPECT_FALSE(after.contains(name));
          // The record leaves the table with the synchronisation, but its exit is polled for and
          // not taken as already recorded.
          EXPECT_TRUE(McpRig::eventually([&] { return before.at(name)->exited.raised(); }));
          // An end that was asked for is Stopped and not Error, whatever the process did.
          EXPECT_EQ(McpRig::state_of(*before.at(name)).status, McpServerState::Stopped);
          break;
        // Looks only at the new table, since a name such as zzz is not in the old one and
        // before.at would throw.
        case kAbsent: EXPECT_FALSE(after.contains(name)); break;
      }
    }
    // Holds for the unchanged case too: a synchronisation that succeeds announces itself even if
    // it touched no server.
    auto kinds = rig.event_kinds();
    EXPECT_TRUE(has_line(kinds, "mcp.changed"));
  }
}

TEST(McpSync, AnEndedServerIsReplacedWithoutStoppingOrWaiting) {
  // Both waits are longer than the 2s allowed below, so a restart that sat through either of them
  // would fail the test.
  McpRig rig({5s, 5s});
  rig.write_file(registry({{"quick", fake_entry({{"env", {{"FAKE_MCP_EXIT_CODE", "3"}}}})}}));
  ASSERT_TRUE(rig.run(rig.manager->sync(std::nullopt)));
  auto old = rig.table().at("quick");
  ASSERT_TRUE(McpRig::eventually([&] { return old->exited.raised(); }));
  auto state = McpRig::state_of(*old);
  EXPECT_EQ(state.status, McpServerState::Error);
  // The exit fails the waiting initialize first, so the handshake's own
  // failure can be recorded before the exit watcher records the code.
  EXPECT_TRUE(state.error == "The process exited (code 3)." ||
              state.error == "Handshake failed: The server process exited.")
      << state.error.value_or("(none)");
  // The pid goes when the process ends, but the start time stays. A start that never produced a
  // process has neither.
  EXPECT_EQ(state.pid, std::nullopt);
  EXPECT_TRUE(state.started_at.has_value());

  auto began = std::chrono::steady_clock::now();
  // The name is needed: with an unchanged entry, a server in Error is kept as it is.
  ASSERT_TRUE(rig.run(rig.manager->sync("quick")));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_NE(rig.table().at("quick"), old);
  EXPECT_FALSE(has_line(rig.log_texts("quick"), "system: Stopping\u2026"));
  EXPECT_EQ(state_text(McpRig::state_of(*old).status), "error");  // a stop that came late changes nothing
}

TEST(McpSync, AServerThatEndsWithItsInputStopsWithoutAKill) {
  // A long wait before the kill, so the time bound below tells "ended by
  // itself" from "killed" even on a loaded machine.
  McpRig rig({10s, 3s});
  rig.write_file(registry({{"fs", fake_entry({{"env", {{"FAKE_MCP_EVENTS", (rig.dir / "events").string()}}}})}}));
  ASSERT_TRUE(rig.run(rig.manager->sync(std::nullopt)));
  auto record = rig.table().at("fs");
  auto began = std::chrono::steady_clock::now();
  // A file without the entry is what asks for the stop.
  rig.write_file(registry({}));
  ASSERT_TRUE(rig.run(rig.manager->sync(std::nullopt)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);  // inside the wait before a kill
  ASSERT_TRUE(McpRig::eventually([&] { return record->exited.raised(); }));
  EXPECT_EQ(McpRig::state_of(*record).status, McpServerState::Stopped);
  auto log = rig.log_texts_outside_link("fs");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].starts_with("system: Starting: "));
  EXPECT_EQ(log[1], "system: Stopping\u2026");
  // Code 0 is the double's own ending. A kill would show as 137.
  EXPECT_EQ(log[2], "system: Process exited (code 0).");
  std::ifstream events(rig.dir / "events");
  std::string seen;
  std::getline(events, seen);
  // The double's first event is the end of its input, so closing the input is what the stop begins
  // with.
  EXPECT_EQ(seen, "input ended");
}

// The opposite case: closing the input has no effect, so after the first wait the server is killed
// along with the process it started.
TEST(McpSync, AServerThatIgnoresItsInputIsKilledWithItsTree) {
  McpRig rig({300ms, 3s});
  const auto grandchild = rig.dir / "grandchild";
  rig.write_file(registry({{"stuck", stuck_entry(grandchild)}}));
  ASSERT_TRUE(rig.run(rig.manager->sync(std::nullopt)));
  auto record = rig.table().at("stuck");
  ASSERT_TRUE(McpRig::eventually([&] { return pids_in(grandchild).size() == 1; }));
  // Read before the restart, because the fresh server gets the same entry and its grandchild
  // writes to the same file.
  const std::uint32_t grandchild_pid = pids_in(grandchild)[0];
  const std::uint32_t pid = McpRig::state_of(*record).pid.value();

  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.run(rig.manager->sync("stuck")));
  // The lower bound shows that the server was given its full wait before the kill.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  // Not polled: a restart has to see the old process end before sync returns, so the name never
  // has two running servers afterwards.
  ASSERT_TRUE(record->exited.raised());
  EXPECT_EQ(McpRig::state_of(*record).status, McpServerState::Stopped);
  // 137 is 128 plus 9, the number of SIGKILL.
  EXPECT_TRUE(has_line(rig.log_texts("stuck"), "system: Process exited (code 137)."));
  EXPECT_TRUE(testing::process_ended(pid));
  // The grandchild is not the engine's own child, so its end may show later than the server's and
  // is polled for.
  EXPECT_TRUE(McpRig::eventually([&] { return testing::process_ended(grandchild_pid); }));
  // The restart put a new record in, whose child runs.
  auto fresh = rig.table().at("stuck");
  EXPECT_NE(fresh, record);
  EXPECT_EQ(McpRig::state_of(*fresh).status, McpServerState::Starting);
}

// Killing the server is not the only way its helpers must end. Here the server leaves with its own
// exit code, once unprompted and once at a stop, and the helper still has to go.
TEST(McpSync, HelpersInAServersGroupEndWithIt) {
  const struct {
    const char* name;
    nlohmann::json env;  // besides the helper's
    bool stopped;        // by a synchronisation, else it ends by itself
  } cases[] = {
      {"ends by itself", {{"FAKE_MCP_EXIT_CODE", "0"}, {"FAKE_MCP_EXIT_AFTER_MS", "200"}}, false},
      {"ends with its input at a stop", nlohmann::json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpRig rig({3s, 3s});
    const auto helper = rig.dir / "helper";
    nlohmann::json env = c.env;
    env["FAKE_MCP_GRANDCHILD"] = helper.string();
    rig.write_file(registry({{"fs", fake_entry({{"env", env}})}}));
    ASSERT_TRUE(rig.run(rig.manager->sync(std::nullopt)));
    auto record = rig.table().at("fs");
    // The helper must be running before the server ends, or there would be nothing to clean up.
    // The 200 ms delay in the first case leaves time for that.
    ASSERT_TRUE(McpRig::eventually([&] { return pids_in(helper).size() == 1; }));
    if (c.stopped) {
      rig.write_file(registry({}));
      ASSERT_TRUE(rig.run(rig.manager->sync(std::nullopt)));
    }
    ASSERT_TRUE(McpRig::eventually([&] { return record->exited.raised(); }));
    EXPECT_FALSE(has_line(rig.log_texts("fs"), "system: Process exited (code 137)."));  // the server was not killed
    const std::uint32_t helper_pid = pids_in(helper)[0];
    EXPECT_TRUE(McpRig::eventually([&] { return testing::process_ended(helper_pid); }));
    // Runs only if the expectation above failed, so that a failing test leaves no stray process
    // behind.
    if (!testing::process_ended(helper_pid)) ::kill(static_cast<pid_t>(helper_pid), SIGKILL);
  }
}

// Servers are started up to the limit, and the one past it gets a record in Error with a sentence
// of its own, no child and a log line.
TEST(McpSync, StartsPastTheLimitOfRunningServersAreRefused) {
  McpRig rig;
  std::vector<std::pair<std::string, std::string>> entries;
  char name[8];
  // "<=" makes one entry more than the limit. With a limit of 64 the names run from s000 to s064,
  // and the zero padding keeps the order by name equal to the order in the file, so the last entry
  // is the one refused.
  for (std::size_t i = 0; i <= kMaxRunningServers; ++i) {
    std::snprintf(name, sizeof name, "s%03zu", i);
    entries.emplace_back(name, fake_entry());
  }
  rig.write_file(registry(entries));
  ASSERT_TRUE(rig.run(rig.manager->sync(std::nullopt)));
  Table table = rig.table();
  ASSERT_EQ(table.size(), kMaxRunningServers + 1);
  const std::string last = entries.back().first;
  const std::string refusal =
      "64 MCP servers are running, the most that can run at once. Stop or disable one to start this one.";
  for (const auto& [n, record] : table) {
    if (n == last) continue;
    EXPECT_TRUE(McpRig::state_of(*record).pid.has_value()) << n;
  }
  EXPECT_EQ(McpRig::state_of(*table.at(last)).status, McpServerState::Error);
  EXPECT_EQ(McpRig::state_of(*table.at(last)).error, refusal);
  EXPECT_TRUE(has_line(rig.log_texts(last), "system: " + refusal));
  // The refused server is in the table but not among the live children.
  EXPECT_EQ(rig.manager->live_children().size(), kMaxRunningServers);

  // Once one is gone, the refused one starts at the next synchronisation.
  entries.erase(entries.begin());
  rig.write_file(registry(entries));
  // Naming the refused one is necessary, since its unchanged entry would otherwise be kept in
  // Error. The same call drops s000, which must stop counting before s064 is started.
  ASSERT_TRUE(rig.run(rig.manager->sync(last)));
  EXPECT_TRUE(McpRig::state_of(*rig.table().at(last)).pid.has_value());
}

TEST(McpSync, TheExitKillsEveryChildWhileASynchronisationHoldsTheTable) {
  // Waits this long keep the reload inside the stuck server's stop for the rest of the test,
  // unless the exit cuts it short.
  McpRig rig({10s, 10s});
  const auto grandchild = rig.dir / "grandchild";
  rig.write_file(registry({{"other", fake_entry()}, {"stuck", stuck_entry(grandchild)}}));
  ASSERT_TRUE(rig.run(rig.manager->sync(std::nullopt)));
  auto table = rig.table();
  ASSERT_TRUE(McpRig::eventually([&] { return pids_in(grandchild).size() == 1; }));
  // Collected before the reload starts, while both servers still have their pids.
  std::vector<std::uint32_t> pids = {McpRig::state_of(*table.at("other")).pid.value(),
                                     McpRig::state_of(*table.at("stuck")).pid.value(), pids_in(grandchild)[0]};

  // The reload waits in the stuck server's stop, holding the table.
  rig.write_file(registry({{"other", fake_entry()}}));
  // start does not wait for the synchronisation but hands back a future, so the test can act while
  // it runs.
  auto reload = rig.start(rig.manager->sync(std::nullopt));
  ASSERT_TRUE(McpRig::eventually([&] { return has_line(rig.log_texts("stuck"), "system: Stopping\u2026"); }));
  // Shows that the table really is held when stop_all is called, which therefore has to reach the
  // children without it.
  EXPECT_FALSE(rig.manager->try_lock_table());

  stop_all(*rig.manager);
  for (std::uint32_t pid : pids) EXPECT_TRUE(McpRig::eventually([&] { return testing::process_ended(pid); })) << pid;
  // Killing the stuck child ends the wait the reload was in: it finishes within 5s although its
  // own wait would last 10s.
  EXPECT_EQ(reload.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(McpRig::eventually([&] { return rig.manager->live_children().empty(); }));
}

// The first use counts as done even if the file could not be read. After that only sync or apply
// reads mcp.json again.
TEST(McpSync, FirstUseStartRunsOnceAndLogsAFailedRead) {
  McpRig rig;
  rig.write_file("{broken");
  rig.run(rig.manager->ensure_started());
  EXPECT_TRUE(rig.manager->started.load());
  // The failure belongs to no single server, so it is logged under the name "mcp".
  auto log = rig.log_texts("mcp");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("system: mcp.json could not be read: ")) << log[0];
  EXPECT_TRUE(log[0].ends_with(". Fix the file or delete it.")) << log[0];
  EXPECT_TRUE(rig.table().empty());

  // Never tried again by a first use; a synchronisation reads the fixed file.
  rig.write_file(registry({{"a", fake_entry()}}));
  rig.run(rig.manager->ensure_started());
  EXPECT_EQ(rig.log_texts("mcp").size(), 1u);
  EXPECT_TRUE(rig.table().empty());
  rig.write_file("{broken");
  // apply works like a synchronisation now that the first use has happened. Before it, apply would
  // only announce.
  auto failed = rig.run(rig.manager->apply(std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("mcp.json could not be read: "));
  EXPECT_EQ(rig.log_texts("mcp").size(), 1u);  // an apply's failure goes to its caller only
  rig.write_file(registry({{"a", fake_entry()}}));
  ASSERT_TRUE(rig.run(rig.manager->apply(std::nullopt)));
  EXPECT_EQ(rig.table().size(), 1u);
}

// Until the first use there are no servers to bring in line, so apply starts nothing, even with a
// name to restart. It also leaves `started` unset, so the first use still reads the file.
TEST(McpSync, AnApplyBeforeTheFirstUseOnlyAnnounces) {
  McpRig rig;
  rig.write_file(registry({{"a", fake_entry()}}));
  ASSERT_TRUE(rig.run(rig.manager->apply("a")));
  // Exactly one event, so clients hear of the changed file once.
  EXPECT_EQ(rig.event_kinds(), std::vector<std::string>{"mcp.changed"});
  EXPECT_FALSE(rig.manager->started.load());
  EXPECT_TRUE(rig.table().empty());
  EXPECT_TRUE(rig.manager->log_lines("a").empty());
}

TEST(McpSync, ABrokenFileLeavesTheTableAlone) {
  McpRig rig;
  rig.write_file(registry({{"a", fake_entry()}}));
  ASSERT_TRUE(rig.run(rig.manager->sync(std::nullopt)));
  auto held = rig.table();
  (void)rig.event_kinds();
  // Valid JSON of the wrong shape: a list where a map belongs. The column in the message is 14
  // because the brace, the quoted key (12 characters) and the colon come before the list.
  rig.write_file(R"({"mcpServers":[]})");
  // Even a forced restart must not stop its server, so the file has to be read and accepted before
  // anything is touched.
  auto failed = rig.run(rig.manager->sync("a"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "mcp.json could not be read: invalid type: sequence, expected a map at line 1 column 14. Fix the file or "
            "delete it.");
  // Comparing the maps compares the record pointers, so a server restarted under the same name
  // would show.
  EXPECT_EQ(rig.table(), held);
  // The held server's handshake logs on its own time; the failed sync itself announces nothing.
  auto kinds = rig.event_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "mcp.changed"), 0);
}

}  // namespace
}  // namespace tessivar::mcp
