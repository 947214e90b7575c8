#include "runtime/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tessivar::runtime {

namespace {

bool is_cancelled(const asio::cancellation_state* state) {
  return state != nullptr && state->cancelled() != asio::cancellation_type::none;
}

}  // namespace

Notify::~Notify() {
  std::deque<std::shared_ptr<Waiter>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waiters_);
  }
  for (auto& w : left) finish(std::move(w), asio::error::operation_aborted);
}

void Notify::deliver(std::shared_ptr<Waiter> waiter, boost::system::error_code ec) {
  // Completions go through the waiter's executor, never inline: notify_one
  // may run on any thread and inside a caller's lock, and a cancellation
  // handler runs inside whoever emitted it.
  auto ex = waiter->ex;
  asio::post(ex, [handler = std::move(waiter->handler), ec]() mutable { std::move(handler)(ec); });
}

bool Notify::finish(std::shared_ptr<Waiter> waiter, boost::system::error_code ec) {
  if (waiter->done.exchange(true)) return false;
  deliver(std::move(waiter), ec);
  return true;
}

void Notify::enqueue(std::shared_ptr<Waiter> waiter, const asio::cancellation_state* state) {
  // A cancellation emitted before the slot was filled reached no handler;
  // the coroutine's own state still remembers it. The fence orders the
  // filling of the slot before this read.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (is_cancelled(state)) {
    finish(std::move(waiter), asio::error::operation_aborted);
    return;
  }
  std::unique_lock lock(mu_);
  if (waiter->done) return;  // cancelled meanwhile
  if (permit_) {
    // Should the cancellation win the race for the waiter, the permit stays.
    if (waiter->done.exchange(true)) return;
    permit_ = false;
    lock.unlock();
    deliver(std::move(waiter), {});
    return;
  }
  // Cancelled waits stay queued until a grant or the next wait passes them.
  std::erase_if(waiters_, [](const auto& w) { return w->done.load(); });
  waiters_.push_back(std::move(waiter));
}

void Notify::notify_one() {
  std::unique_lock lock(mu_);
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->done.exchange(true)) continue;  // cancelled, its completion already on its way
    lock.unlock();
    deliver(std::move(w), {});
    return;
  }
  permit_ = true;
}

void Notify::notify_all() {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(waiters_);
  }
  // Cancelled ones already have their completion on its way.
  for (auto& w : woken) finish(std::move(w), {});
}

bool Notify::try_take() {
  std::lock_guard lock(mu_);
  return std::exchange(permit_, false);
}

asio::awaitable<bool> Notify::wait() {
  auto state = co_await asio::this_coro::cancellation_state;
  auto [ec] = co_await initiate(&state, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  if (state.cancelled() != asio::cancellation_type::none) {
    // Our result is about to be dropped by whoever cancelled us.
    notify_one();
    co_return false;
  }
  co_return true;
}

}  // namespace tessivar::runtime
