// Stopping the image runtime held in its slot.
#include "pallex/image_runtime.hpp"

#include "platform/proc_fs.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

namespace tessivar::pallex {
namespace {

using namespace std::chrono_literals;

// Starts real shell children, puts them in the slot and checks through the process table that
// stopping leaves nothing behind. The pid is read before the child moves into the slot, since it
// is needed after the slot is empty. A failed spawn is reported here and gives back an empty
// child.
process::Child spawn_sh(const std::string& script, bool piped) {
  process::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  if (piped) o.out = process::Stdio::pipe();
  auto c = process::spawn(o);
  EXPECT_TRUE(c);
  return c ? std::move(*c) : process::Child{};
}

// A killed process stays in the table as a zombie until its parent collects it, so the states Z
// and X count as dead.
bool alive(pid_t pid) {
  auto st = platform::read_proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

TEST(StopImageRuntime, EmptySlotReturnsAtOnce) {
  ImageRuntimeSlot slot;
  auto began = std::chrono::steady_clock::now();
  stop_image_runtime(slot);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_TRUE(slot.empty());
}

TEST(StopImageRuntime, ChildThatAlreadyExitedIsReapedAndDropped) {
  testing::TempHome home;  // the log line, if any, stays out of the real home
  ImageRuntimeSlot slot;
  process::Child child = spawn_sh("exit 3", false);
  pid_t pid = static_cast<pid_t>(child.pid());
  slot.put(std::move(child));
  // Waits for the zombie state, so that the stop meets a child that has surely exited.
  ASSERT_TRUE(testing::eventually([&] {
    auto st = platform::read_proc_stat(pid);
    return st && st->state == 'Z';
  }));
  stop_image_runtime(slot);
  EXPECT_TRUE(slot.empty());
  EXPECT_FALSE(platform::read_proc_stat(pid));  // reaped, not left a zombie
}

TEST(StopImageRuntime, RunningChildEndsWithItsGrandchild) {
  testing::TempHome home;
  ImageRuntimeSlot slot;
  // The shell prints the pid of its background sleep, then waits and so stays alive as its parent.
  process::Child child = spawn_sh("sleep 60 & echo $!; wait", true);
  std::string line = testing::read_until(
      child.stdout_pipe.get(), [](const std::string& s) { return s.ends_with("\n"); }, 5s);
  ASSERT_FALSE(line.empty());
  pid_t grandchild = std::stoi(line);
  pid_t pid = static_cast<pid_t>(child.pid());
  slot.put(std::move(child));
  ASSERT_TRUE(alive(grandchild));
  stop_image_runtime(slot);
  EXPECT_TRUE(slot.empty());
  EXPECT_FALSE(platform::read_proc_stat(pid));
  // The 5 second limit is far below the 60 of the sleep, so a natural end cannot pass for a stop.
  EXPECT_TRUE(testing::eventually([&] { return !alive(grandchild); }, 5s));
}

}  // namespace
}  // namespace tessivar::pallex
