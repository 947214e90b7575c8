// AsyncMutex and its Permit, and Notify, on one thread and on a four-thread
// io_context without a strand, where cancellation emitted from any thread
// races the grant.
#include "runtime/async_mutex.hpp"
#include "runtime/notify.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace tessivar::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void spawn(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Coroutines take what they use as parameters: a lambda's captures would
// dangle once the temporary lambda is gone.
asio::awaitable<void> hold_in_turn(AsyncMutex& m, std::vector<int>& order, int i) {
  Permit p = co_await m.acquire();
  EXPECT_TRUE(p);
  order.push_back(i);
  co_await sleep_for(100us);  // held across a wait; the next one stays queued
}

asio::awaitable<void> acquire_or_time_out(AsyncMutex& m, bool& timed_out, std::chrono::microseconds limit) {
  auto r = co_await (m.acquire() || sleep_for(limit));
  timed_out = r.index() == 1;
}

TEST(AsyncMutex, OneHolderAtATimeInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  Permit first = m.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_acquire());
  for (int i = 0; i < 3; ++i) spawn(io, hold_in_turn(m, order, i));
  io.poll();
  EXPECT_TRUE(order.empty());
  Permit moved = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from Permit holds nothing
  moved.release();
  EXPECT_FALSE(moved);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(m.try_acquire());
}

// Either side of || may finish first; a Permit won by the side that lost is
// dropped with it and must hand the mutex on.
TEST(AsyncMutex, PermitOfTheLosingSideIsHandedOn) {
  for (int round = 0; round < 50; ++round) {
    asio::io_context io;
    AsyncMutex m;
    bool timed_out = false;
    spawn(io, acquire_or_time_out(m, timed_out, std::chrono::microseconds(round % 3)));
    io.run();
    EXPECT_TRUE(m.try_acquire()) << "round " << round;
  }
}

TEST(AsyncMutex, CancelledAcquireGetsNothingAndTakesNothing) {
  asio::io_context io;
  AsyncMutex m;
  Permit held = m.try_acquire();
  bool timed_out = false;
  spawn(io, acquire_or_time_out(m, timed_out, 1ms));
  io.run();
  EXPECT_TRUE(timed_out);
  held.release();
  EXPECT_TRUE(m.try_acquire());
}

// Cancelled while it waited for something else (which has no cancellation
// of its own), the coroutine then waits: the cancellation reached no wait,
// but the coroutine's state keeps it, and the wait ends at once.
asio::awaitable<void> wait_after_cancel(Notify& n, asio::cancellation_signal& signal, bool& notified) {
  co_await asio::this_coro::throw_if_cancelled(false);
  signal.emit(asio::cancellation_type::terminal);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  notified = co_await n.wait();
}

TEST(Notify, CancellationBeforeTheWaitIsNotLost) {
  asio::io_context io;
  Notify n;
  asio::cancellation_signal signal;
  bool notified = true;
  bool finished = false;
  asio::co_spawn(io, wait_after_cancel(n, signal, notified),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { finished = true; }));
  io.run_for(1s);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(notified);
  n.notify_one();
  EXPECT_TRUE(n.try_take());
}

asio::awaitable<void> count_wake(Notify& n, std::atomic<int>& woken) {
  if (co_await n.wait()) ++woken;
}

// The change-signal form: every wait queued at the signal ends, one that was
// cancelled stays cancelled, and nothing is kept for a wait that comes later.
TEST(Notify, NotifyAllWakesEveryQueuedWaitAndKeepsNoPermit) {
  asio::io_context io;
  Notify n;
  std::atomic<int> woken{0};
  // A queued wait is no work of the io_context: each turn may run it dry.
  auto turn = [&io] {
    io.restart();
    io.run_for(20ms);
  };
  for (int i = 0; i < 3; ++i) spawn(io, count_wake(n, woken));
  asio::cancellation_signal signal;
  bool cancelled_woke = false;
  asio::co_spawn(
      io, [](Notify& nn, bool& w) -> asio::awaitable<void> { w = co_await nn.wait(); }(n, cancelled_woke),
      asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  turn();
  signal.emit(asio::cancellation_type::terminal);
  turn();
  n.notify_all();
  turn();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_FALSE(cancelled_woke);
  EXPECT_FALSE(n.try_take());

  n.notify_all();  // nobody waits: nothing kept
  spawn(io, count_wake(n, woken));
  turn();
  EXPECT_EQ(woken.load(), 3);
  n.notify_one();
  turn();
  EXPECT_EQ(woken.load(), 4);
}

// Shared by the contenders of the race tests: how many hold the permit now,
// and whether two ever held it at once.
struct Tally {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> granted{0};
  std::atomic<int> finished{0};
  std::mutex mu;
  std::condition_variable cv;

  void enter() {
    if (inside.fetch_add(1) != 0) ++overlaps;
    ++granted;
  }
  void leave() { --inside; }
  void done() {
    {
      std::lock_guard lock(mu);
      ++finished;
    }
    cv.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return finished.load() >= count; });
  }
};

// Four threads run the io_context. The lock is on no strand: grants and
// releases come from any thread, and a waiter on the plain executor is
// resumed on whichever thread runs its grant, while its own thread may still
// be inside the wait's start. A waiter that is cancelled runs on a strand of
// its own, where its canceller runs too: Boost's cancellation signals and
// slots are not safe to use from two threads at once, whoever waits.
class Race : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The threads end once the last posted call has run: nothing the test
  // started may outlive the io_context.
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // A delay that differs from contender to contender and round to round, so
  // the cancellation falls before, during and after the grant.
  static std::chrono::microseconds delay(int round, int i) {
    return std::chrono::microseconds((round * 7 + i * 13) % 40);
  }

  // A signal must outlive the coroutine spawned with it; these live until
  // the threads are joined, and go before the io_context whose strands
  // their handlers hold.
  std::shared_ptr<asio::cancellation_signal> new_signal() {
    return signals_.emplace_back(std::make_shared<asio::cancellation_signal>());
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

// Holds the permit across a turn of the loop, so other contenders overlap.
asio::awaitable<void> hold(Permit p, Tally& tally) {
  tally.enter();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  tally.leave();
  p.release();
}

asio::awaitable<void> acquire_and_hold(AsyncMutex& m, Tally& tally) {
  Permit p = co_await m.acquire();
  if (p) co_await hold(std::move(p), tally);
}

// Cancelled by a timer through ||: a Permit granted to the losing side is
// dropped there and must hand the mutex on.
asio::awaitable<void> acquire_or_give_up(AsyncMutex& m, Tally& tally, std::chrono::microseconds d) {
  auto r = co_await (m.acquire() || sleep_for(d));
  if (auto* p = std::get_if<0>(&r); p != nullptr && *p) co_await hold(std::move(*p), tally);
}

// Emits a terminal cancellation on the signal the running coroutine was
// spawned with, from its own strand after a short spin. The coroutine first
// turns off throwing on cancellation: Boost 1.81's co_spawn would otherwise
// throw past its own handler when a cancelled coroutine ends without having
// been suspended.
asio::awaitable<void> cancel_soon(std::shared_ptr<asio::cancellation_signal> signal, std::chrono::microseconds d) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::post(co_await asio::this_coro::executor, [signal = std::move(signal), spin = d.count() * 50] {
    for (volatile long k = 0; k < spin; k = k + 1) {}
    signal->emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> acquire_while_cancelled(AsyncMutex& m, Tally& tally,
                                              std::shared_ptr<asio::cancellation_signal> signal,
                                              std::chrono::microseconds d) {
  co_await cancel_soon(std::move(signal), d);
  co_await acquire_and_hold(m, tally);
}

asio::awaitable<bool> wait_while_cancelled(Notify& n, std::shared_ptr<asio::cancellation_signal> signal,
                                           std::chrono::microseconds d) {
  co_await cancel_soon(std::move(signal), d);
  co_return co_await n.wait();
}

constexpr int kRounds = 1500;
constexpr int kContenders = 6;

TEST_F(Race, AsyncMutexNeverLosesOrDoublesItsPermit) {
  AsyncMutex m;
  Tally tally;
  auto done = [&](std::exception_ptr) { tally.done(); };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kContenders; ++i) {
      auto d = delay(round, i);
      switch (i % 3) {
        case 0:
          // On the plain executor, with a slot that stays silent: the wait
          // fills it, and a grant may resume the waiter on another thread.
          asio::co_spawn(io_, acquire_and_hold(m, tally), asio::bind_cancellation_slot(new_signal()->slot(), done));
          break;
        case 1: {
          auto signal = new_signal();
          asio::co_spawn(asio::make_strand(io_), acquire_while_cancelled(m, tally, signal, d),
                         asio::bind_cancellation_slot(signal->slot(), done));
          break;
        }
        default: asio::co_spawn(asio::make_strand(io_), acquire_or_give_up(m, tally, d), done);
      }
    }
    ASSERT_TRUE(tally.wait_for((round + 1) * kContenders)) << "round " << round << " did not finish";
  }
  EXPECT_EQ(tally.overlaps, 0);
  EXPECT_GE(tally.granted, kRounds * kContenders / 3);  // every uncancelled one
  EXPECT_LT(tally.granted, kRounds * kContenders);      // and not every cancelled one
  // Exactly one permit is left: taken once, then gone.
  Permit last = m.try_acquire();
  EXPECT_TRUE(last);
  EXPECT_FALSE(m.try_acquire());
}

TEST_F(Race, NotifyNeverLosesOrDoublesItsPermit) {
  Notify n;
  n.notify_one();
  Tally tally;
  auto done = [&](std::exception_ptr e, bool got) {
    if (e || !got) return tally.done();
    tally.enter();
    // Handed back from another turn of the loop, maybe another thread.
    asio::post(io_, [&] {
      tally.leave();
      n.notify_one();
      tally.done();
    });
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kContenders; ++i) {
      if (i % 2 == 0) {
        asio::co_spawn(io_, n.wait(), asio::bind_cancellation_slot(new_signal()->slot(), done));
        continue;
      }
      auto signal = new_signal();
      asio::co_spawn(asio::make_strand(io_), wait_while_cancelled(n, signal, delay(round, i)),
                     asio::bind_cancellation_slot(signal->slot(), done));
    }
    ASSERT_TRUE(tally.wait_for((round + 1) * kContenders)) << "round " << round << " did not finish";
  }
  EXPECT_EQ(tally.overlaps, 0);
  EXPECT_GE(tally.granted, kRounds * kContenders / 2);
  EXPECT_LT(tally.granted, kRounds * kContenders);
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
}

}  // namespace
}  // namespace tessivar::runtime
