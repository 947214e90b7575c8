// runtime/handoff: one value handed from any thread to one waiter, which
// wakes on its own executor. Giving from that executor resumes the waiter
// without a thread switch; giving from another costs one post there, and
// no thread in between runs for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessivar::runtime {

template <class T>
class Handoff : public std::enable_shared_from_this<Handoff<T>> {
 public:
  // `waiter` runs one step at a time (a single-threaded context or a
  // strand): the wait is armed and woken there.
  explicit Handoff(const boost::asio::any_io_executor& waiter)
      : wake_(waiter, std::chrono::steady_clock::time_point::max()) {}

  // From any thread; the first give or close counts, later ones do nothing.
  void give(T value) { finish(std::move(value)); }
  // Ends the wait without a value.
  void close() { finish(std::nullopt); }

  struct Taken {
    std::optional<T> value;  // nothing: closed without one, or the wait was cancelled
    bool timed_out = false;  // `deadline` came first
  };
  // Waits for the value, at most until `deadline`; awaited on the waiter's
  // executor only, by one waiter at a time.
  boost::asio::awaitable<Taken> take(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    // The check and the arming are one step on the waiter's executor, where
    // the giver's wake runs too: a value that came first is seen, never missed.
    if (auto now = taken()) co_return std::move(*now);
    wake_.expires_at(deadline);
    auto [ec] = co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (auto now = taken()) co_return std::move(*now);
    // Not done: the deadline passed, or the waiter's wait was cancelled.
    co_return Taken{std::nullopt, !ec};
  }

 private:
  void finish(std::optional<T> value) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      value_ = std::move(value);
    }
    // At once when the giver already runs on the waiter's executor.
    boost::asio::dispatch(wake_.get_executor(), [self = this->shared_from_this()] { self->wake_.cancel(); });
  }

  std::optional<Taken> taken() {
    std::lock_guard lock(mu_);
    if (!done_) return std::nullopt;
    return Taken{std::exchange(value_, std::nullopt), false};
  }

  std::mutex mu_;
  std::optional<T> value_;  // under mu_; set at most once
  bool done_ = false;       // under mu_: given or closed
  boost::asio::steady_timer wake_;  // on the waiter's executor
};

}  // namespace tessivar::runtime
