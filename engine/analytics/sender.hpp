// analytics/sender: the background task that delivers the queued events to
// the analytics service in batches, backs off while the service is away or
// busy, and links the queue to the signed-in account (and drops the link on
// sign-out). One task per engine; it owns its client and timing alone.
#pragma once

#include "api/fwd.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tessivar::analytics::sender {

inline constexpr std::chrono::seconds kTick{60};
inline constexpr std::chrono::seconds kRequestLimit{20};
inline constexpr std::chrono::seconds kFirstBackoff{30};
inline constexpr std::chrono::seconds kMaxBackoff{1800};
// A failed analytics-id lookup is not repeated for the same account sooner.
inline constexpr std::chrono::seconds kLookupPause{1800};
inline constexpr std::size_t kMaxBatch = 50;

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

// Tests shorten the tick and move the clock that spaces the attempts.
struct Timing {
  std::chrono::milliseconds tick = kTick;
  std::chrono::milliseconds request_limit = kRequestLimit;
  MonoClock now = [] { return std::chrono::steady_clock::now(); };
  // Told after each pass, once its attempt's outcome is applied, so tests
  // wait for passes instead of for a time.
  std::function<void()> on_pass;
};

// Runs until the engine stops; ends at once only when its client cannot be
// made.
boost::asio::awaitable<void> run(std::shared_ptr<api::AppState> state, Timing timing = {});

}  // namespace tessivar::analytics::sender
