/*
 * Starts real programs through spawn() and checks what the child sees and what the parent learns
 * about it. Most cases fill a SpawnOptions, start a child and compare its output, exit status or
 * entry in /proc with an exact value. Tests that need stdout go through output_of, which adds the
 * pipe, drains it and then waits. The parameterised tests run once for each value of
 * die_with_parent, so the same expectations hold on both launch paths.
 */
#include "platform/spawn.hpp"
#include "platform/proc_fs.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <thread>

namespace tessivar::process {
namespace {

using namespace std::chrono_literals;
using testing::read_until;
using testing::Started;
using testing::TempDir;

// Runs the options with stdout on a pipe and gives back what came out.
std::string output_of(SpawnOptions o) {
  // The options come in by value, so setting the pipe here leaves the caller's copy as it was and
  // a test can reuse it.
  o.out = Stdio::pipe();
  auto c = spawn(o);
  if (!c) return "spawn failed: " + c.error().message;
  Started s{std::move(*c)};
  // The predicate never accepts, so the read is not cut short by content. Reading comes before
  // waiting because a child that fills the pipe would block and never exit.
  std::string out = read_until(
      s.child.stdout_pipe.get(), [](const std::string&) { return false; }, 5s);
  auto st = s.child.wait_for(5s);
  if (!st || !st->success()) return "did not exit cleanly: " + out;
  return out;
}

TEST(Spawn, ArgumentsReachTheChildUnchanged) {
  SpawnOptions o;
  o.program = "sh";  // found on PATH
  // With sh -c, the first argument after the script becomes $0, so the second "sh" is not printed.
  // The loop sees the seven after it, and the empty one shows up as [].
  o.args = {"-c",       "for a; do printf '[%s]' \"$a\"; done",
            "sh",       "two words",
            "'single'", "\"double\"",
            "",         "$HOME",
            "a;b|c",    "line\nbreak"};
  EXPECT_EQ(output_of(o), "[two words]['single'][\"double\"][][$HOME][a;b|c][line\nbreak]");
}

// The parameter is the value for die_with_parent: false runs under the name PosixSpawn, true under
// Fork.
class SpawnBothLaunchers : public ::testing::TestWithParam<bool> {};

TEST_P(SpawnBothLaunchers, OnlyStdioReachesTheChild) {
  // Descriptors opened without close-on-exec, as a library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  SpawnOptions o;
  o.program = "/bin/ls";
  o.args = {"-1", "/proc/self/fd"};
  o.die_with_parent = GetParam();
  // The extra descriptors must still be open while the child starts, so they are closed after this
  // call. One that got through would add its own line to the listing.
  std::string out = output_of(o);
  ::close(leaky);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // 0-2 are stdio; 3 is the listing ls itself holds open.
  EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST_P(SpawnBothLaunchers, OwnGroupEnvironmentAndWorkingFolder) {
  TempDir tmp;
  ::setenv("TESSIVAR_SPAWN_GONE", "still here", 1);
  SpawnOptions o;
  o.program = "/bin/sh";
  // ${NAME-unset} prints "unset" when the variable is absent, but nothing when it is set and
  // empty, so the test tells removal from blanking.
  o.args = {"-c", "printf '%s|%s|%s' \"$TESSIVAR_SPAWN_SET\" \"${TESSIVAR_SPAWN_GONE-unset}\" \"$(pwd)\""};
  // A value sets the variable for the child; nullopt takes away the one it would inherit from the
  // setenv above.
  o.env = {{"TESSIVAR_SPAWN_SET", "new value"}, {"TESSIVAR_SPAWN_GONE", std::nullopt}};
  o.cwd = tmp.path();
  o.die_with_parent = GetParam();
  EXPECT_EQ(output_of(o), "new value|unset|" + tmp.path().string());

  o.args = {"60"};
  o.program = "/bin/sleep";
  o.env.clear();
  for (auto grouping : {Grouping::OwnGroup, Grouping::NewSession}) {
    o.grouping = grouping;
    auto c = spawn(o);
    ASSERT_TRUE(c);
    Started s{std::move(*c)};
    auto st = platform::read_proc_stat(static_cast<pid_t>(s.child.pid()));
    ASSERT_TRUE(st);
    // A process that leads its own group has a group id equal to its pid. A new session makes its
    // leader a group leader too, so one check serves both groupings.
    EXPECT_EQ(st->pgid, static_cast<pid_t>(s.child.pid()));
  }
}

INSTANTIATE_TEST_SUITE_P(Launchers, SpawnBothLaunchers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fork" : "PosixSpawn"; });

TEST(Spawn, StdoutAndStderrAppendToOneLogFile) {
  TempDir tmp;
  auto log = tmp / "runtime.log";
  testing::put(log, "old\n");
  SpawnOptions o;
  o.program = "/bin/sh";
  // One shell runs both echoes in turn, so the order in the log is fixed as long as each stream
  // writes at the current end of the file.
  o.args = {"-c", "echo out; echo err >&2"};
  o.out = Stdio::append_to(log);
  o.err = Stdio::append_to(log);
  auto c = spawn(o);
  ASSERT_TRUE(c);
  auto st = c->wait_for(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_EQ(testing::slurp(log), "old\nout\nerr\n");

  // A log file that does not exist yet is created for us alone.
  auto fresh = tmp / "fresh.log";
  o.out = Stdio::append_to(fresh);
  o.err = Stdio::null();
  auto c2 = spawn(o);
  ASSERT_TRUE(c2);
  ASSERT_TRUE(c2->wait_for(5s));
  struct stat sb {};
  ASSERT_EQ(::stat(fresh.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::slurp(fresh), "out\n");
}

TEST(Spawn, FailuresAreValues) {
  TempDir tmp;
  struct Case {
    const char* name;
    SpawnOptions options;
    int os_error;
  };
  SpawnOptions missing;
  missing.program = "tessivar-no-such-program";
  SpawnOptions missing_path;
  missing_path.program = tmp / "nothing";
  SpawnOptions bad_cwd;
  bad_cwd.program = "/bin/true";
  bad_cwd.cwd = tmp / "no-such-folder";
  // Copied before the flag is set, so the same bad folder is tried with die_with_parent off and
  // on.
  SpawnOptions bad_cwd_fork = bad_cwd;
  bad_cwd_fork.die_with_parent = true;
  SpawnOptions bad_log;
  bad_log.program = "/bin/true";
  bad_log.out = Stdio::append_to(tmp / "no-such-folder" / "log");
  const Case cases[] = {
      {"not on PATH", missing, ENOENT},         {"missing path", missing_path, ENOENT},  {"bad cwd", bad_cwd, ENOENT},
      {"bad cwd (fork)", bad_cwd_fork, ENOENT}, {"log folder missing", bad_log, ENOENT},
  };
  for (const auto& c : cases) {
    auto r = spawn(c.options);
    ASSERT_FALSE(r) << c.name;
    // The errno must come back from spawn() itself, even where the failure is a working folder
    // that does not exist.
    EXPECT_EQ(r.error().os_error, c.os_error) << c.name;
  }
  auto r = spawn(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not start tessivar-no-such-program: No such file or directory (os error 2)");
}

TEST(Spawn, ParentDeathSignalEndsTheChildWithItsSpawningThread) {
  // The kernel sends the signal when the thread that spawned the child ends,
  // which lets a test see it without ending its own process.
  auto spawn_on_thread = [](bool die_with_parent) {
    // Result is built on the other thread, so it starts out empty here. The join makes it complete
    // before it is read.
    std::optional<Result<Child, SpawnError>> result;
    std::thread([&] {
      SpawnOptions o;
      o.program = "/bin/sleep";
      o.args = {"60"};
      o.die_with_parent = die_with_parent;
      result.emplace(spawn(o));
    }).join();
    // The lambda returns a value, which rules out ASSERT_TRUE. A failed spawn is recorded and an
    // empty Child handed back instead.
    EXPECT_TRUE(*result);
    return Started{*result ? std::move(**result) : Child{}};
  };

  Started armed = spawn_on_thread(true);
  auto st = armed.child.wait_for(5s);
  ASSERT_TRUE(st);
  // The program would sleep for 60 s, so an end by SIGKILL within 5 s comes from the death of the
  // thread.
  EXPECT_EQ(st->signal, SIGKILL);

  Started plain = spawn_on_thread(false);
  EXPECT_FALSE(plain.child.wait_for(200ms));
}

TEST(Spawn, WaitReportsExitCodeAndKillAfterReapIsHarmless) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "exit 7"};
  auto c = spawn(o);
  ASSERT_TRUE(c);
  auto st = c->wait_for(5s);
  ASSERT_TRUE(st);
  // The first number is the exit code and the second the signal: {7, 0} for a normal exit, {-1,
  // SIGKILL} for a killed child.
  EXPECT_EQ(*st, (ExitStatus{7, 0}));
  EXPECT_EQ(c->wait(), (ExitStatus{7, 0}));  // remembered, not waited again
  c->kill();                                 // reaped: the pid is not ours any more

  o.args = {"60"};
  o.program = "/bin/sleep";
  auto s = spawn(o);
  ASSERT_TRUE(s);
  // Asking too early gives an empty result and leaves the child unreaped, so the kill and wait
  // below still work on it.
  EXPECT_FALSE(s->try_wait());
  EXPECT_FALSE(s->wait_for(50ms));
  s->kill();
  EXPECT_EQ(s->wait(), (ExitStatus{-1, SIGKILL}));
}

}  // namespace
}  // namespace tessivar::process
