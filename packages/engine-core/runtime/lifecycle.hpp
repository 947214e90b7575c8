// runtime/lifecycle: whether the engine may exit for idleness. Owns the idle limit,
// the counts of open long connections and running jobs, the last-activity
// time, the held-for-apps flag and the idle watcher that reads them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tessivar::runtime {

using Clock = std::chrono::steady_clock;

class Lifecycle {
 public:
  // No limit (--stay) means the engine never exits for idleness.
  explicit Lifecycle(std::optional<std::uint64_t> idle_limit_secs);

  std::optional<std::uint64_t> idle_limit() const { return idle_limit_; }
  std::uint64_t connections() const { return connections_.load(); }
  std::uint64_t jobs() const { return jobs_.load(); }
  bool held_for_apps() const { return held_.load(); }

  void mark_activity();
  Clock::time_point last_activity() const;
  // Stores the flag; when it falls from true to false the activity time is
  // moved first, so the idle limit counts from the fall.
  bool set_held_for_apps(bool held);

  // True when nothing is open, running or held and the time since the last
  // activity has reached the limit at `now`.
  bool idle_reached(Clock::time_point now) const;

 private:
  friend class ActivityGuard;

  std::optional<std::uint64_t> idle_limit_;
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> jobs_{0};
  std::atomic<bool> held_{false};
  // Ticks since the clock's epoch: every guarded request marks activity,
  // and a lock here made the serving threads take turns.
  std::atomic<Clock::rep> last_activity_;
};

// Counts one connection or one job while it lives; its end is activity.
// Move it into whatever represents the work so it ends with it.
class ActivityGuard {
 public:
  enum class Kind { Connection, Job };

  ActivityGuard(std::shared_ptr<Lifecycle> lifecycle, Kind kind);
  ~ActivityGuard();
  ActivityGuard(ActivityGuard&& other) noexcept;
  ActivityGuard& operator=(ActivityGuard&& other) noexcept;
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;

  Kind kind() const { return kind_; }

 private:
  void release();
  std::atomic<std::uint64_t>& counter() const;

  std::shared_ptr<Lifecycle> lifecycle_;
  Kind kind_;
};

// Completes once the engine has been idle for its limit; with no limit it
// never completes. Checks after a fresh sleep of `interval` each round, so
// the checks drift by their own duration rather than queue up.
boost::asio::awaitable<void> watch_idle(std::shared_ptr<Lifecycle> lifecycle,
                                        Clock::duration interval = std::chrono::seconds(1));

}  // namespace tessivar::runtime
