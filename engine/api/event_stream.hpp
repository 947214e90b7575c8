// event_stream: GET /engine/v1/events, the bus as server-sent events, and
// the per-app count of open streams that tells features which apps run.
#pragma once

#include "api/http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tessivar::api {

struct AppState;

// A silent stream carries a keep-alive comment this often.
inline constexpr std::chrono::milliseconds kKeepAliveInterval{15'000};

boost::asio::awaitable<Reply> get_events(AppState& state, const Caller& caller, Request& req);

}  // namespace tessivar::api
