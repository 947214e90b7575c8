// Test helpers for child processes: a handle that ends what a test started
// however the test leaves, and bounded reads of a child's output.
#pragma once

#include "platform/spawn.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessivar::testing {

struct Started {
  process::Child child;
  ~Started() {
    child.kill();
    (void)child.wait_for(std::chrono::seconds(5));
  }
};

inline Started start(const process::SpawnOptions& o) {
  auto c = process::spawn(o);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return Started{c ? std::move(*c) : process::Child{}};
}

// Reads from `fd` until `done(text so far)` holds, the writer closes, or the time is up.
template <class Done>
std::string read_until(int fd, Done done, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// One run of a node script of the official npm clients: its exit code is the
// verdict, its output (standard output, then standard error) the evidence.
struct NodeRun {
  bool ok = false;
  std::string out;
};

inline NodeRun run_node(const std::filesystem::path& dir, const std::string& script,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  process::SpawnOptions node;
  node.program = "node";
  node.args = {(dir / script).string()};
  node.cwd = dir;
  node.env = std::move(env);
  node.out = process::Stdio::pipe();
  node.err = process::Stdio::pipe();
  Started run = start(node);
  std::string err = read_until(
      run.child.stderr_pipe.get(), [](const std::string&) { return false; }, std::chrono::seconds(60));
  std::string out = read_until(
      run.child.stdout_pipe.get(), [](const std::string&) { return false; }, std::chrono::seconds(5));
  auto status = run.child.wait_for(std::chrono::seconds(10));
  return {status.has_value() && status->success(), out + err};
}

}  // namespace tessivar::testing
