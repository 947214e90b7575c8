// usage_api: the engine side of the usage book. Owns the background task
// that saves the book while the engine runs; the usage routes join it here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace tessivar::api {
struct AppState;
}  // namespace tessivar::api

namespace tessivar::usage_api {

inline constexpr std::chrono::milliseconds kFlushInterval{5000};

// Forever: a fresh wait of `interval`, then a flush of the book (written
// only when it changed; a failed write is retried the next round).
boost::asio::awaitable<void> usage_task(std::shared_ptr<api::AppState> state,
                                        std::chrono::milliseconds interval = kFlushInterval);

}  // namespace tessivar::usage_api
