// Run marks: the id in a helper's environment, whether its run still
// runs, and the sweep that ends what a gone run's helpers left, group first,
// SIGKILL for what outlasts the grace, and nothing else.
#include "platform/run_mark.hpp"

#include "platform/proc_fs.hpp"
#include "support/started_child.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <string>

namespace tessivar::testing {
namespace {

using namespace std::chrono_literals;
using process::run_mark::kVariable;

std::string run_of(pid_t pid, std::uint64_t start) {
  return "0123456789abcdef0123456789abcdef-" + std::to_string(pid) + "-" + std::to_string(start);
}

std::uint64_t own_start() { return platform::read_proc_stat(::getpid()).value().start_time; }

TEST(RunMark, TheRunIdInAnEnvironmentBlock) {
  using namespace std::string_literals;
  const struct {
    std::string block;
    std::optional<std::string> run;
  } cases[] = {
      {"", std::nullopt},
      {"PATH=/bin\0HOME=/h\0"s, std::nullopt},
      {"PATH=/bin\0TESSIVAR_ENGINE_RUN=abc-1-2\0HOME=/h\0"s, "abc-1-2"},
      {"TESSIVAR_ENGINE_RUN=last"s, "last"},  // no closing NUL
      {"X_TESSIVAR_ENGINE_RUN=no\0TESSIVAR_ENGINE_RUNNER=no\0"s, std::nullopt},
      {"TESSIVAR_ENGINE_RUN=\0"s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(process::run_mark::run_in_environment(c.block), c.run) << c.block;
}

TEST(RunMark, ARunIsGoneOnceItsEngineProcessIs) {
  EXPECT_TRUE(process::run_mark::run_alive(process::run_mark::this_run()));
  EXPECT_TRUE(process::run_mark::run_alive(run_of(::getpid(), own_start())));
  // The pid now held by a process that began at another time: reused.
  EXPECT_FALSE(process::run_mark::run_alive(run_of(::getpid(), own_start() + 1)));
  Started ended = start({.program = "/bin/true"});
  const pid_t pid = static_cast<pid_t>(ended.child.pid());
  ASSERT_TRUE(ended.child.wait_for(10s));
  EXPECT_FALSE(process::run_mark::run_alive(run_of(pid, 1)));
  // Not of our form: never taken for gone.
  for (const char* odd : {"", "x", "a-b-c", "x-0-5", "-1-2", "x-99999999999-1", "x-12"})
    EXPECT_TRUE(process::run_mark::run_alive(odd)) << odd;
  EXPECT_EQ(process::run_mark::helper_env().first, kVariable);
  EXPECT_EQ(process::run_mark::helper_env().second, process::run_mark::this_run());
}

// Children of this test, each marked as a case says: those of a gone run end
// (the one that ignores SIGTERM by SIGKILL after the grace, with the child
// of its group), those of a live run, of this run and unmarked ones run on.
TEST(RunMark, TheSweepEndsOnlyWhatAGoneRunLeft) {
  const std::string gone = run_of(::getpid(), own_start() + 1);
  auto marked = [](std::optional<std::string> run, std::string script) {
    process::SpawnOptions o{.program = "/bin/sh", .args = {"-c", std::move(script)}};
    if (run) o.env.emplace_back(std::string(kVariable), *run);
    return start(o);
  };
  Started left = marked(gone, "exec sleep 60");
  Started stubborn = marked(gone, "trap '' TERM; sleep 60 & wait; sleep 60");
  Started live = marked(run_of(::getpid(), own_start()), "exec sleep 60");
  Started ours = marked(process::run_mark::this_run(), "exec sleep 60");
  Started unmarked = marked(std::nullopt, "exec sleep 60");
  // The stubborn one's sleep is in its group and carries the mark too.
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : platform::list_proc_stats())
      if (p.ppid == static_cast<pid_t>(stubborn.child.pid())) return true;
    return false;
  }));

  const auto began = std::chrono::steady_clock::now();
  process::run_mark::end_left(false, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms) << "the stubborn one waited out the grace";
  auto ended_by = [](Started& s) {
    auto status = s.child.wait_for(10s);
    return status ? status->signal : 0;
  };
  EXPECT_EQ(ended_by(left), SIGTERM);
  EXPECT_EQ(ended_by(stubborn), SIGKILL);
  for (Started* running : {&live, &ours, &unmarked}) EXPECT_FALSE(running->child.try_wait());

  // A stop ends this run's own as well.
  process::run_mark::end_left(true, 300ms);
  EXPECT_EQ(ended_by(ours), SIGTERM);
  for (Started* running : {&live, &unmarked}) EXPECT_FALSE(running->child.try_wait());
}

}  // namespace
}  // namespace tessivar::testing
