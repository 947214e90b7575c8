#include "platform/process.hpp"
#include "platform/helper_groups.hpp"
#include "platform/proc_fs.hpp"
#include "platform/spawn.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace tessivar::process {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_until;
using testing::start;
using testing::Started;
using testing::TempDir;

std::vector<std::string> read_lines(int fd, std::size_t count, std::chrono::milliseconds limit) {
  auto text = read_until(
      fd, [&](const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= count; },
      limit);
  std::vector<std::string> lines;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n')) {
    lines.push_back(text.substr(0, nl));
    text.erase(0, nl + 1);
  }
  return lines;
}

// A process identified by pid and start time, so a reused pid never looks alive.
struct Seen {
  pid_t pid;
  std::uint64_t start;
};

std::optional<Seen> see(pid_t pid) {
  auto st = platform::read_proc_stat(pid);
  if (!st) return std::nullopt;
  return Seen{pid, st->start_time};
}

bool alive(const Seen& s) {
  auto st = platform::read_proc_stat(s.pid);
  return st && st->start_time == s.start && st->state != 'Z' && st->state != 'X';
}

bool all_dead_within(const std::vector<Seen>& procs, std::chrono::milliseconds limit) {
  return eventually([&] { return std::none_of(procs.begin(), procs.end(), [](const Seen& s) { return alive(s); }); },
                    limit);
}

TEST(KillTree, EndsChildrenSessionLeaversAndOrphansOfTheGroup) {
  // Three grandchildren: a plain one, one in a session of its own (only the
  // parent-pid walk finds it) and one whose parent exits at once (only the
  // group kill finds it).
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c",
            "sleep 60 & echo $!\n"
            "setsid sleep 60 & echo $!\n"
            "sh -c 'sleep 60 & echo $!'\n"
            "wait"};
  o.out = Stdio::pipe();
  Started sh = start(o);
  ASSERT_TRUE(sh.child.stdout_pipe);

  auto lines = read_lines(sh.child.stdout_pipe.get(), 3, 5s);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<Seen> grandchildren;
  for (const auto& l : lines) {
    auto s = see(std::stoi(l));
    ASSERT_TRUE(s) << l;
    grandchildren.push_back(*s);
  }
  pid_t sh_pid = static_cast<pid_t>(sh.child.pid());
  ASSERT_TRUE(eventually([&] {
    auto leaver = platform::read_proc_stat(grandchildren[1].pid);
    auto orphan = platform::read_proc_stat(grandchildren[2].pid);
    return leaver && leaver->pgid == leaver->pid && orphan && orphan->ppid != sh_pid;
  })) << "the setsid and orphan grandchildren did not settle";

  kill_tree(sh.child.pid());

  auto st = sh.child.wait_for(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(all_dead_within(grandchildren, 5s));
}

TEST(KillTree, IgnoresIdsThatNameNoProcessOrOurGroup) {
  kill_tree(0);           // would be "our own group" for kill()
  kill_tree(0xFFFFFFFFu);  // would be -1, "every process we may signal"
  kill_tree(0x7FFFFFF0u);  // no such pid
  SUCCEED();               // still running
}

TEST(KillUnder, EndsOnlyProgramsInsideTheFolderByComponents) {
  TempDir tmp;
  auto runtime = tmp / "runtime";
  auto sibling = tmp / "runtime-old";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(sibling);
  std::filesystem::copy_file("/bin/sleep", runtime / "sleep");
  std::filesystem::copy_file("/bin/sleep", sibling / "sleep");

  auto sleeper = [](std::filesystem::path program) {
    SpawnOptions o;
    o.program = std::move(program);
    o.args = {"60"};
    return start(o);
  };
  Started inside = sleeper(runtime / "sleep");
  Started beside = sleeper(sibling / "sleep");
  Started elsewhere = sleeper("/bin/sleep");

  // Through a doubled separator and a "." component, which must not matter.
  kill_under(tmp.path() / "." / "runtime/");

  auto st = inside.child.wait_for(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(beside.child.try_wait());
  EXPECT_FALSE(elsewhere.child.try_wait());

  kill_under(tmp / "missing");  // ends nothing, reports nothing
  EXPECT_FALSE(beside.child.try_wait());
}

TEST(RunningPrograms, ListsOurOwnProgram) {
  auto self = platform::read_proc_exe(::getpid());
  ASSERT_TRUE(self);
  bool found = false;
  for (const auto& p : running_programs())
    found = found || (p.pid == static_cast<std::uint32_t>(::getpid()) && p.exe == *self);
  EXPECT_TRUE(found);
}

TEST(ProcStat, CountsFieldsFromTheLastParenthesis) {
  auto st = platform::parse_proc_stat(
      "4242 (we(ird) name) S 17 4242 4240 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1 2\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pid, 4242);
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 17);
  EXPECT_EQ(st->pgid, 4242);
  EXPECT_EQ(st->sid, 4240);
  EXPECT_EQ(st->start_time, 987654u);
  EXPECT_FALSE(platform::parse_proc_stat("4242 (cut) S 17"));
  EXPECT_FALSE(platform::parse_proc_stat("garbage"));
}

// What a recorded group left, from the processes there are: the group's id
// may since name someone else's group, and only what still fits the record
// (its leader, or members of its session that began after it) is taken.
TEST(HelperGroups, LeftByTakesOnlyWhatStillFitsTheRecord) {
  const GroupMark mark{500, 100, 1000};
  auto proc = [](pid_t pid, pid_t pgid, pid_t sid, std::uint64_t start, char state = 'S') {
    platform::ProcStat p;
    p.pid = pid;
    p.ppid = 1;
    p.pgid = pgid;
    p.sid = sid;
    p.start_time = start;
    p.state = state;
    return p;
  };
  struct Case {
    const char* what;
    std::vector<platform::ProcStat> procs;
    std::vector<pid_t> left;
  };
  const Case cases[] = {
      {"the leader recorded and a member", {proc(500, 500, 100, 1000), proc(501, 500, 100, 1200)}, {500, 501}},
      {"the leader gone, members of its session", {proc(501, 500, 100, 1200), proc(502, 500, 100, 1300)}, {501, 502}},
      {"the id held by a process that began later", {proc(500, 500, 100, 5000), proc(501, 500, 100, 5100)}, {}},
      {"the id held by a process that began earlier", {proc(500, 500, 100, 900)}, {}},
      {"the group in another session", {proc(501, 500, 101, 1200)}, {}},
      {"a member that began before the leader", {proc(501, 500, 100, 999)}, {}},
      {"other groups and zombies", {proc(502, 502, 100, 1200), proc(503, 500, 100, 1300, 'Z')}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(left_by(mark, c.procs), c.left) << c.what;
  EXPECT_TRUE(left_by(GroupMark{0, 100, 0}, {proc(7, 0, 100, 5)}).empty());
}

}  // namespace
}  // namespace tessivar::process
