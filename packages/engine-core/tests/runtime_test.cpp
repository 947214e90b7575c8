// Notify's single permit and cancellation, the blocking-pool helper, and
// abortable tasks.
#include "runtime/runtime.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs `task` on a fresh io_context until it completes.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return *out;
}

asio::awaitable<bool> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return true;
}

TEST(Notify, PermitIsKeptOnceAndConsumedByTheNextWait) {
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  EXPECT_TRUE(run(n.wait()));
  // The second wait finds no permit and loses to the timer.
  auto r = run([&]() -> asio::awaitable<int> {
    auto v = co_await (n.wait() || sleep_for(30ms));
    co_return static_cast<int>(v.index());
  }());
  EXPECT_EQ(r, 1);
}

TEST(Notify, WakesAWaiterFromAnotherThread) {
  Notify n;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    n.notify_one();
  });
  EXPECT_TRUE(run(n.wait()));
  t.join();
}

TEST(Notify, CancelledWaitLeavesNoWaiterBehind) {
  Notify n;
  // A wait cancelled by a racing timer must not swallow a later signal.
  auto r = run([&]() -> asio::awaitable<int> {
    auto v = co_await (n.wait() || sleep_for(10ms));
    co_return static_cast<int>(v.index());
  }());
  EXPECT_EQ(r, 1);
  n.notify_one();
  EXPECT_TRUE(run(n.wait()));
}

// Coroutine bodies take what they use as parameters: a capturing lambda
// coroutine would outlive its (temporary) closure.
asio::awaitable<void> pool_round_trip(Runtime& rt, std::thread::id caller, std::promise<std::pair<bool, int>>& done) {
  auto here = std::this_thread::get_id();
  int v = co_await on_pool(rt.pool(), [here] {
    EXPECT_NE(std::this_thread::get_id(), here);
    return 42;
  });
  done.set_value({std::this_thread::get_id() != caller, v});
}

asio::awaitable<void> sleep_marked(std::atomic<bool>& ended) {
  struct Mark {
    std::atomic<bool>& e;
    ~Mark() { e = true; }
  } mark{ended};
  co_await sleep_for(60s);
}

TEST(Runtime, OnPoolRunsElsewhereAndComesBack) {
  std::promise<std::pair<bool, int>> done;
  Runtime rt(2, 2);
  rt.start();
  spawn(rt.io().get_executor(), pool_round_trip(rt, std::this_thread::get_id(), done), "test");
  auto [on_worker, v] = done.get_future().get();
  EXPECT_TRUE(on_worker);
  EXPECT_EQ(v, 42);
}

// g++ 12 freed memory it did not own when a closure of class type reached
// on_pool, whether passed as a temporary or as a moved named value; the
// sanitizer build keeps that visible. Long texts so none fits in place.
asio::awaitable<std::vector<std::string>> closures_through_pool(asio::thread_pool& pool,
                                                                std::shared_ptr<std::string> shared) {
  const std::string text(64, 't');
  std::vector<std::string> got;
  got.push_back(co_await on_pool(pool, [text] { return text + "1"; }));
  auto named_text = [text] { return text + "2"; };
  got.push_back(co_await on_pool(pool, std::move(named_text)));

  got.push_back(co_await on_pool(pool, [shared] { return *shared + "3"; }));
  auto named_shared = [shared] { return *shared + "4"; };
  got.push_back(co_await on_pool(pool, std::move(named_shared)));

  got.push_back(co_await on_pool(pool, [owned = std::make_unique<std::string>(text)] { return *owned + "5"; }));
  auto named_owned = [owned = std::make_unique<std::string>(text)] { return *owned + "6"; };
  got.push_back(co_await on_pool(pool, std::move(named_owned)));

  // All three in one closure, as a resolver hands over a host and its state.
  auto all = [text, shared, owned = std::make_unique<std::string>(text)] { return text + *shared + *owned; };
  got.push_back(co_await on_pool(pool, std::move(all)));
  co_return got;
}

TEST(Runtime, OnPoolTakesClosuresOfClassTypeByValue) {
  const std::string text(64, 't');
  auto shared = std::make_shared<std::string>(64, 's');
  asio::thread_pool pool(2);
  auto got = run(closures_through_pool(pool, shared));
  pool.join();
  const std::vector<std::string> want = {text + "1", text + "2", *shared + "3",        *shared + "4",
                                         text + "5", text + "6", text + *shared + text};
  EXPECT_EQ(got, want);
  // Every copy the closures held is gone: none leaked, none freed twice.
  EXPECT_EQ(shared.use_count(), 1);
}

// What the work threw reaches the caller as it was thrown, and work that
// returns nothing still runs before the caller goes on.
asio::awaitable<std::string> pool_errors_and_void(asio::thread_pool& pool) {
  int ran = 0;
  co_await on_pool(pool, [&ran] { ran = 7; });
  std::string seen = std::to_string(ran);
  try {
    co_await on_pool(pool, []() -> int { throw std::runtime_error("disk full"); });
    seen += " no error";
  } catch (const std::runtime_error& e) { seen += std::string(" ") + e.what(); }
  co_return seen;
}

TEST(Runtime, OnPoolRethrowsInTheCallerAndRunsVoidWork) {
  asio::thread_pool pool(1);
  EXPECT_EQ(run(pool_errors_and_void(pool)), "7 disk full");
  pool.join();
}

// A caller cancelled while its work runs on the pool (a request whose client
// hung up) waits for the work and goes on; the process is not ended.
TEST(Runtime, OnPoolOutlivesTheCallersCancellation) {
  asio::io_context io;
  // Two threads, so the cancellation can reach the work's side while it runs.
  asio::thread_pool pool(2);
  asio::cancellation_signal cancel;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::string outcome;
  auto caller = [&]() -> asio::awaitable<void> {
    co_await on_pool(pool, [&] {
      started = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    outcome = finished ? "work done" : "work cut short";
  };
  asio::co_spawn(io, caller(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   if (e) outcome += " then an error";
                 }));
  std::thread waker([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  });
  io.run();
  waker.join();
  pool.join();
  EXPECT_EQ(outcome, "work done");
}

TEST(Runtime, AbortEndsAPendingWait) {
  std::atomic<bool> ended{false};
  Runtime rt(2, 1);
  rt.start();
  auto h = spawn_abortable(rt.io().get_executor(), sleep_marked(ended), "sleeper");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.finished());
  h.abort();
  for (int i = 0; i < 200 && !h.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(ended);
}

// An abort that follows the spawn at once, on a runtime of several threads,
// still reaches the task: none may keep waiting out its minute.
TEST(Runtime, AbortRightAfterTheSpawnIsNotLost) {
  Runtime rt(4, 1);
  rt.start();
  constexpr int kTasks = 300;
  std::vector<std::unique_ptr<std::atomic<bool>>> ended;
  std::vector<TaskHandle> handles;
  for (int i = 0; i < kTasks; ++i) {
    ended.push_back(std::make_unique<std::atomic<bool>>(false));
    handles.push_back(spawn_abortable(rt.io().get_executor(), sleep_marked(*ended.back()), "sleeper"));
    handles.back().abort();
  }
  auto all_finished = [&] {
    return std::all_of(handles.begin(), handles.end(), [](const TaskHandle& h) { return h.finished(); });
  };
  for (int i = 0; i < 400 && !all_finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(all_finished());
  EXPECT_EQ(std::count_if(ended.begin(), ended.end(), [](const auto& e) { return e->load(); }), kTasks);
}

}  // namespace
}  // namespace tessivar::runtime
