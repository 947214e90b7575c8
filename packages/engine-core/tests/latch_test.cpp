// Latch: every waiter wakes at the raise, a late wait ends at once, and a
// wait given up before the raise neither blocks the others nor takes the
// raise away from them; also on a four-thread io_context without a strand.
#include "runtime/latch.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace tessivar::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> latch_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_and_count(Latch& latch, std::atomic<int>& woken) {
  if (co_await latch.wait()) ++woken;
}

// true when the latch came first, false when the pause did.
asio::awaitable<bool> wait_or_give_up(Latch& latch, std::chrono::milliseconds limit) {
  auto r = co_await (latch.wait() || latch_pause(limit));
  co_return r.index() == 0;
}

TEST(Latch, WakesEveryWaiterAndStaysRaised) {
  asio::io_context io(4);
  Latch latch;
  std::atomic<int> woken{0};
  auto work = asio::make_work_guard(io);  // parked waiters are no work of the io_context
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(io, wait_and_count(latch, woken), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  auto given_up = asio::co_spawn(io, wait_or_give_up(latch, 5ms), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  EXPECT_FALSE(given_up.get());
  EXPECT_EQ(woken.load(), 0);
  EXPECT_FALSE(latch.raised());

  latch.raise();
  latch.raise();  // a second raise changes nothing
  auto late = asio::co_spawn(io, wait_or_give_up(latch, 2s), asio::use_future);
  EXPECT_EQ(late.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(late.get());
  for (int i = 0; i < 200 && woken.load() < 50; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(woken.load(), 50);
  EXPECT_TRUE(latch.raised());
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tessivar::runtime
