// Guarded: writers on several threads never lose an update, and a reader
// sees a whole record, never one half-written.
#include "runtime/guarded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tessivar::runtime {
namespace {

struct Pair {
  int a = 0;
  int b = 0;
};

TEST(Guarded, ConcurrentUpdatesStayWhole) {
  Guarded<Pair> g;
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        g.with([](Pair& p) {
          ++p.a;
          ++p.b;
        });
        Pair seen = g.copy();
        EXPECT_EQ(seen.a, seen.b);
      }
    });
  }
  for (auto& t : threads) t.join();
  Pair end = g.copy();
  EXPECT_EQ(end.a, kThreads * kEach);
  EXPECT_EQ(end.b, kThreads * kEach);
}

TEST(Guarded, ReturnsWhatTheCallReturns) {
  Guarded<std::string> g("engine");
  EXPECT_EQ(g.with([](std::string& s) { return s.size(); }), 6u);
  const auto& c = g;
  EXPECT_EQ(c.with([](const std::string& s) { return s + "!"; }), "engine!");
}

}  // namespace
}  // namespace tessivar::runtime
