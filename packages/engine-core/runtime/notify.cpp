#include "runtime/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <vector>

namespace tessivar::runtime {

Notify::~Notify() {
  std::list<Waiter> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waiters_);
  }
  for (auto& w : left) complete(std::move(w), asio::error::operation_aborted);
}

void Notify::complete(Waiter waiter, boost::system::error_code ec) {
  // Completions go through the waiter's executor, never inline: notify_one
  // may run on any thread and inside a caller's lock.
  auto ex = waiter.ex;
  asio::post(ex, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

std::uint64_t Notify::enqueue(asio::any_io_executor ex, Handler handler) {
  std::unique_lock lock(mu_);
  if (permit_) {
    permit_ = false;
    lock.unlock();
    complete(Waiter{0, std::move(ex), std::move(handler)}, {});
    return 0;
  }
  std::uint64_t id = next_id_++;
  waiters_.push_back(Waiter{id, std::move(ex), std::move(handler)});
  return id;
}

void Notify::notify_one() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  Waiter w = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  complete(std::move(w), {});
}

void Notify::cancel(std::uint64_t id) {
  std::unique_lock lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id != id) continue;
    Waiter w = std::move(*it);
    waiters_.erase(it);
    lock.unlock();
    complete(std::move(w), asio::error::operation_aborted);
    return;
  }
}

asio::awaitable<bool> Notify::wait() {
  auto [ec] = co_await async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    // Our result is about to be dropped by whoever cancelled us.
    notify_one();
    co_return false;
  }
  co_return true;
}

}  // namespace tessivar::runtime
