// runtime: the engine's asynchronous runtime. Owns the I/O threads (an
// io_context each), the blocking pool for file, process and database work,
// and the one way to spawn a task (every spawn logs what escapes it).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessivar::runtime {

namespace asio = boost::asio;

// Writes one log line for an exception that escaped a spawned task.
void log_escaped(std::string_view task, std::exception_ptr error);

// Spawns `task` on `ex`; an exception that escapes it becomes a log line
// naming the task instead of vanishing (which `detached` would do).
template <class Executor, class T>
void spawn(const Executor& ex, asio::awaitable<T> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr error, auto&&...) {
    if (error) log_escaped(name, error);
  });
}

// Runs `work` on the pool and resumes the caller on its own executor once it
// has ended; an exception from `work` is rethrown there. Compiled once: the
// hop's co_spawn machinery, instantiated at every call site, cost each route
// file about a second.
asio::awaitable<void> run_on_pool(asio::thread_pool& pool, std::function<void()> work);

// Runs the blocking call `work` on the pool and resumes the caller on its own
// executor with the result; an exception from `work` is rethrown there.
// `work` and the result live in this frame, which outlives the pool task.
template <class F>
auto on_pool(asio::thread_pool& pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await run_on_pool(pool, [&work] { work(); });
  } else {
    std::optional<R> result;
    co_await run_on_pool(pool, [&result, &work] { result.emplace(work()); });
    co_return std::move(*result);
  }
}

// The threads a machine needs for each: one per hardware thread, at least
// two and at most four. The engine serves one user on loopback: more I/O
// threads only sit idle (each costs its stack and a start), and the blocking
// pool's work is short file and database calls.
unsigned thread_counts();

// Each I/O thread runs an io_context of its own. One context run by several
// threads hands every completion to whichever thread is idle: each one wakes
// another through the scheduler's lock and condition variable, and a
// request's read, its upstream call and its reply jumped between threads at
// every step. A context per thread keeps what one connection does on one
// thread; work posted to another context (a shared store's strand, the
// blocking pool's return) still wakes that one thread.
class Runtime {
 public:
  // 0 for either means thread_counts()'s figure for this machine.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first I/O thread's context: shared state, background tasks and the
  // listeners' accept loops run here.
  asio::io_context& io() { return *contexts_.front(); }
  asio::thread_pool& pool() { return pool_; }
  // Every I/O thread's executor, io()'s first: the listeners spread their
  // connections over them.
  std::vector<asio::any_io_executor> threads();

  // Runs each io_context on its thread; returns at once.
  void start();
  // Stops both and waits for their threads.
  void stop();

 private:
  // The runtime shuts every context's services down before it destroys any:
  // a task's frame that one context drops may hold a timer or a socket of
  // another, whose service must still be there.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    using asio::execution_context::shutdown;
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace tessivar::runtime
