// event_stream: GET /engine/v1/events, the bus as server-sent events, and
// the per-app count of open streams that tells features which apps run.
// Owns the frame form and the keep-alive clock that every event stream of
// the engine writes with (the dictation stream too).
#pragma once

#include "api/http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace tessivar::api {

struct AppState;

// A silent stream carries a keep-alive comment this often.
inline constexpr std::chrono::milliseconds kKeepAliveInterval{15'000};
inline constexpr std::string_view kKeepAliveComment = ":\n\n";

// "event: <name>", "data: <data>" (left out when empty), an empty line.
std::string sse_frame(std::string_view name, std::string_view data);

// When a stream writes its keep-alive: the interval after its last output,
// counted from the reply's start. Tests shorten the interval through
// TESSIVAR_TEST_SSE_KEEPALIVE_MS in a build with test hooks.
class KeepAlive {
 public:
  KeepAlive();
  std::chrono::steady_clock::time_point due() const { return last_ + interval_; }
  // Something was written.
  void restart() { last_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_;
};

boost::asio::awaitable<Reply> get_events(AppState& state, const Caller& caller, Request& req);

}  // namespace tessivar::api
