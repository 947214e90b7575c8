// Test helpers for child processes: a handle that ends what a test started
// however the test leaves, and bounded reads of a child's output.
#pragma once

#include "platform/spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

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

}  // namespace tessivar::testing
