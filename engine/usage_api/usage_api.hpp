// usage_api: the engine side of the usage book. Owns the background task
// that saves the book while the engine runs, the usage routes (read, and
// the hub's reset) and the price list route.
#pragma once

#include "api/fwd.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

namespace tessivar::usage_api {

inline constexpr std::chrono::milliseconds kFlushInterval{5000};

// Forever: a fresh wait of `interval`, then a flush of the book (written
// only when it changed; a failed write is retried the next round).
boost::asio::awaitable<void> usage_task(std::shared_ptr<api::AppState> state,
                                        std::chrono::milliseconds interval = kFlushInterval);

// GET /engine/v1/prices: {"asOf", "bedrockRegional", "prices": every row in
// table order, absent members null}.
nlohmann::json prices_value();

// GET and DELETE /engine/v1/usage, GET /engine/v1/prices.
void register_routes(api::Router& router);

}  // namespace tessivar::usage_api
