// Lifecycle counts, activity and the idle decision, and the watcher with a
// short injected interval.
#include "runtime/lifecycle.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace tessivar::runtime {
namespace {

using namespace std::chrono_literals;

// With a limit of 0 the engine is idle as soon as nothing is counted, so the open guards alone
// keep the answer false, even for a time an hour ahead.
TEST(Lifecycle, GuardsCountAndTheirEndIsActivity) {
  auto lc = std::make_shared<Lifecycle>(0);
  {
    ActivityGuard a(lc, ActivityGuard::Kind::Connection);
    ActivityGuard b(lc, ActivityGuard::Kind::Connection);
    ActivityGuard j(lc, ActivityGuard::Kind::Job);
    EXPECT_EQ(lc->connections(), 2u);
    EXPECT_EQ(lc->jobs(), 1u);
    EXPECT_FALSE(lc->idle_reached(Clock::now() + 1h));
    // Both the moved-from guard and the new one are destroyed at the end of the block. The counts
    // of 0 below show that the emptied one takes nothing off a second time.
    ActivityGuard moved = std::move(a);
    EXPECT_EQ(lc->connections(), 2u) << "a move counts nothing twice";
  }
  EXPECT_EQ(lc->connections(), 0u);
  EXPECT_EQ(lc->jobs(), 0u);
  EXPECT_TRUE(lc->idle_reached(Clock::now()));
}

TEST(Lifecycle, IdleLimitComparedToTheNanosecond) {
  Lifecycle lc(10);
  auto last = lc.last_activity();
  EXPECT_FALSE(lc.idle_reached(last + 10s - 1ns));
  EXPECT_TRUE(lc.idle_reached(last + 10s));
  EXPECT_FALSE(lc.idle_reached(last - 1s)) << "an activity time after now counts as 0";
  // This many seconds cannot be turned into 64-bit nanoseconds, so the comparison must not wrap to
  // a small limit. The 200 years are about 6.3e18 ns, which a signed 64-bit count still holds.
  Lifecycle huge(UINT64_MAX);
  EXPECT_FALSE(huge.idle_reached(huge.last_activity() + std::chrono::hours(24 * 365 * 200)));
  // No value means no limit, unlike 0, which means at once.
  Lifecycle stay(std::nullopt);
  EXPECT_FALSE(stay.idle_reached(stay.last_activity() + std::chrono::hours(24 * 365 * 200)));
}

TEST(Lifecycle, HeldForAppsAndItsFall) {
  Lifecycle lc(5);
  auto t0 = lc.last_activity();
  // The result is true only for the change from held to not held; setting the hold returns false.
  EXPECT_FALSE(lc.set_held_for_apps(true));
  EXPECT_FALSE(lc.idle_reached(t0 + 1h));
  // Lets the clock move on, since the strict comparison below would fail on two equal readings.
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(lc.set_held_for_apps(false));
  EXPECT_GT(lc.last_activity(), t0) << "the fall restarts the idle count";
  auto t1 = lc.last_activity();
  EXPECT_FALSE(lc.set_held_for_apps(false));
  EXPECT_EQ(lc.last_activity(), t1) << "false to false is no activity";
}

TEST(Lifecycle, WatcherCompletesOnceIdleAndNeverWithoutALimit) {
  auto lc = std::make_shared<Lifecycle>(0);
  boost::asio::io_context io;
  bool done = false;
  ActivityGuard open(lc, ActivityGuard::Kind::Connection);
  // The completion handler runs inside run_for on this thread, so a plain bool is enough.
  boost::asio::co_spawn(io, watch_idle(lc, 5ms), [&](std::exception_ptr) { done = true; });
  io.run_for(50ms);
  EXPECT_FALSE(done) << "an open connection holds the engine";
  // The new guard counts on a Lifecycle of its own, so the watched one drops to no connections.
  // The watcher is still waiting at this point, so the context has not run out of work and can run
  // on without a restart.
  open = ActivityGuard(std::make_shared<Lifecycle>(0), ActivityGuard::Kind::Job);  // ends the first guard
  io.run_for(200ms);
  EXPECT_TRUE(done);

  auto stay = std::make_shared<Lifecycle>(std::nullopt);
  bool stay_done = false;
  boost::asio::io_context io2;
  boost::asio::co_spawn(io2, watch_idle(stay, 1ms), [&](std::exception_ptr) { stay_done = true; });
  io2.run_for(50ms);
  EXPECT_FALSE(stay_done);
}

}  // namespace
}  // namespace tessivar::runtime
