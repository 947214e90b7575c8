// The reaper of orphans: a held child keeps its status whatever the reaper
// does, a dropped one is reaped once it ends, and an orphan re-parented to
// this process (made a subreaper for the test) is ended and reaped while a
// held child runs on.
#include "platform/orphans.hpp"

#include "platform/proc_fs.hpp"
#include "platform/spawn.hpp"
#include "support/process_state.hpp"
#include "support/started_child.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tessivar::process {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// This test process as a subreaper for one test's length.
struct OrphansSubreaper {
  OrphansSubreaper() { EXPECT_TRUE(adopt_orphans()); }
  ~OrphansSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
};

Child orphans_shell(const std::string& script, bool out_pipe = false) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  if (out_pipe) o.out = Stdio::pipe();
  auto c = spawn(o);
  EXPECT_TRUE(c);
  return c ? std::move(*c) : Child{};
}

bool reaped_away(pid_t pid) { return !platform::read_proc_stat(pid); }

TEST(Orphans, AHeldChildKeepsItsStatusAndADroppedOneIsReaped) {
  Child held = orphans_shell("exit 3");
  const pid_t held_pid = static_cast<pid_t>(held.pid());
  pid_t dropped_pid = 0;
  {
    Child dropped = orphans_shell("exit 0");
    dropped_pid = static_cast<pid_t>(dropped.pid());
  }
  ASSERT_TRUE(eventually([&] { return testing::process_ended(held_pid) && testing::process_ended(dropped_pid); }));

  reap_orphans();
  EXPECT_TRUE(reaped_away(dropped_pid)) << "the dropped child stays a zombie";
  EXPECT_FALSE(reaped_away(held_pid)) << "the reaper took a held child";
  EXPECT_TRUE(held.has_ended());
  EXPECT_EQ(held.wait(), (ExitStatus{3, 0}));
}

TEST(Orphans, AnOrphanIsEndedAndReapedWhileAHeldChildRunsOn) {
  OrphansSubreaper subreaper;
  testing::Started runs_on{orphans_shell("sleep 60")};
  // The shell leaves a background sleep behind, which comes to us.
  Child parent = orphans_shell("sleep 60 </dev/null >/dev/null 2>&1 & echo $!", true);
  std::string out = testing::read_until(
      parent.stdout_pipe.get(), [](const std::string& s) { return s.find('\n') != std::string::npos; }, 5s);
  ASSERT_FALSE(out.empty());
  const pid_t orphan = static_cast<pid_t>(std::stol(out));
  ASSERT_EQ(parent.wait(), (ExitStatus{0, 0}));
  ASSERT_TRUE(eventually([&] {
    auto stat = platform::read_proc_stat(orphan);
    return stat && stat->ppid == ::getpid();
  }));

  end_orphans();
  ASSERT_TRUE(eventually([&] { return testing::process_ended(orphan); }));
  reap_orphans();
  EXPECT_TRUE(reaped_away(orphan));
  EXPECT_FALSE(runs_on.child.has_ended());
  EXPECT_FALSE(runs_on.child.try_wait());
}

}  // namespace
}  // namespace tessivar::process
