// runtime/deadline: one time limit over several awaited steps, such as the
// head and every body chunk of one download.
#pragma once

#include "runtime/hop.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace tessivar::runtime {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> race(std::chrono::steady_clock::time_point deadline,
                                              boost::asio::awaitable<T> step) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto first = co_await (std::move(step) || timer.async_wait(boost::asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace detail

// The step's result, or nullopt when the deadline came first (the step is
// then cancelled). The two branches run on a strand of their own: the winner
// cancels the loser, and a cancellation slot must not be emitted on one
// thread while the other branch installs its handler on another.
template <class T>
boost::asio::awaitable<std::optional<T>> before(std::chrono::steady_clock::time_point deadline,
                                                boost::asio::awaitable<T> step) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await run_on(strand, detail::race(deadline, std::move(step)));
}

}  // namespace tessivar::runtime
