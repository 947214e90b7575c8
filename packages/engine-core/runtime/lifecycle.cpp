/*
 * Decides when the engine has been idle long enough to end. ActivityGuards raise and lower the
 * counters of a shared Lifecycle, and watch_idle polls idle_reached, which needs both counters at
 * zero, no hold and enough elapsed time. A guard stamps activity when it ends, not when it starts,
 * since its count already rules out idleness meanwhile.
 */
#include "runtime/lifecycle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace tessivar::runtime {

Lifecycle::Lifecycle(std::optional<std::uint64_t> idle_limit_secs)
    : idle_limit_(idle_limit_secs), last_activity_(Clock::now().time_since_epoch().count()) {}

void Lifecycle::mark_activity() { last_activity_.store(Clock::now().time_since_epoch().count()); }

Clock::time_point Lifecycle::last_activity() const { return Clock::time_point(Clock::duration(last_activity_.load())); }

bool Lifecycle::set_held_for_apps(bool held) {
  if (!held && held_.load()) mark_activity();
  return held_.exchange(held);
}

bool Lifecycle::idle_reached(Clock::time_point now) const {
  if (!idle_limit_) return false;
  if (connections_.load() != 0 || jobs_.load() != 0 || held_.load()) return false;
  Clock::duration elapsed{};
  // Activity marked after the caller took `now` lies ahead of it; elapsed then stays zero, as a
  // negative count cast to unsigned would look huge.
  if (auto last = last_activity(); now > last) elapsed = now - last;
  // The limit is whole seconds, so comparing whole elapsed seconds is exact
  // to the nanosecond and never converts a huge limit into an overflowing
  // duration.
  auto whole_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  // With a limit of 5, 4.999 s counts as 4 and is not idle, while 5.0 s is.
  return whole_secs >= *idle_limit_;
}

ActivityGuard::ActivityGuard(std::shared_ptr<Lifecycle> lifecycle, Kind kind)
    : lifecycle_(std::move(lifecycle)), kind_(kind) {
  counter().fetch_add(1);
}

ActivityGuard::~ActivityGuard() { release(); }

ActivityGuard::ActivityGuard(ActivityGuard&& other) noexcept
    : lifecycle_(std::move(other.lifecycle_)), kind_(other.kind_) {}

ActivityGuard& ActivityGuard::operator=(ActivityGuard&& other) noexcept {
  if (this == &other) return *this;
  // Must come before the fields change: counter() picks the count to lower from lifecycle_ and
  // kind_.
  release();
  lifecycle_ = std::move(other.lifecycle_);
  kind_ = other.kind_;
  return *this;
}

std::atomic<std::uint64_t>& ActivityGuard::counter() const {
  return kind_ == Kind::Connection ? lifecycle_->connections_ : lifecycle_->jobs_;
}

void ActivityGuard::release() {
  // Empty after a move or an earlier release, so one guard lowers its count once.
  if (!lifecycle_) return;
  // Time first: the watcher must never see the lowered count with the old time.
  lifecycle_->mark_activity();
  counter().fetch_sub(1);
  lifecycle_.reset();
}

boost::asio::awaitable<void> watch_idle(std::shared_ptr<Lifecycle> lifecycle, Clock::duration interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (lifecycle->idle_reached(Clock::now())) co_return;
  }
}

}  // namespace tessivar::runtime
