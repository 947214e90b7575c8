// runtime: the engine's asynchronous runtime. Owns the io_context and its
// worker threads, the blocking pool for file, process and database work, and
// the one way to spawn a task (every spawn logs what escapes it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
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
// two and at most four. The engine serves one user on loopback: more
// io_context threads only wake one another (each costs its stack and a
// start), and the blocking pool's work is short file and database calls.
unsigned thread_counts();

class Runtime {
 public:
  // 0 for either means thread_counts()'s figure for this machine.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& pool() { return pool_; }

  // Runs the io_context on the worker threads; returns at once.
  void start();
  // Stops both and waits for their threads.
  void stop();

 private:
  unsigned workers_;
  asio::io_context io_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace tessivar::runtime
