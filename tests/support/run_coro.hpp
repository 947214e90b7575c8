// run_coro: runs one coroutine to its end on a private io_context, bounded
// in time, for tests of awaitable code.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <utility>

namespace tessivar::testing {

template <class T>
boost::asio::awaitable<void> store_into(std::optional<T>& out, boost::asio::awaitable<T> task) {
  out.emplace(co_await std::move(task));
}

template <class T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Spawns the task on `io` and hands its value over in a future; optional,
// since a future needs a value it can default.
template <class T>
std::future<std::optional<T>> start_future(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(io, boxed(std::move(task)), boost::asio::use_future);
}

// Nothing when the task did not finish within the limit.
template <class T>
std::optional<T> run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, store_into(out, std::move(task)), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  return out;
}

// Like run_coro, but returns as soon as the task has ended, leaving other
// work on `io` pending (such as the reaper of a program the task started,
// which lasts as long as that program).
template <class T>
std::optional<T> run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, store_into(out, std::move(task)), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && io.run_one_until(deadline) > 0) {}
  if (error) std::rethrow_exception(error);
  return out;
}

}  // namespace tessivar::testing
