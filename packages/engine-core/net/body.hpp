// net/body: a reply body read whole within a deadline and a size cap. Owns
// the refusals on the way (no answer, a status outside 2xx named by its
// status text, too large, a body that failed or came too late), so callers
// only word them for their users.
#pragma once

#include "base/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tessivar::net {

struct BodyLimits {
  // Over the head and every chunk; none where the client's own time limit
  // covers the exchange.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::size_t max_bytes = 0;
  // Keep the first max_bytes and stop reading, instead of failing.
  bool truncate = false;
};

enum class BodyFault {
  kNoAnswer,  // the request got no head
  kStatus,    // a status outside 2xx
  kTooLarge,  // announced or read past max_bytes
  kBody,      // the body failed or stopped coming
};

struct BodyError {
  BodyFault fault;
  bool timed_out = false;  // the deadline passed (kNoAnswer, kBody)
  // The transfer's error text (safe to log); for kStatus net::status_text.
  std::string message;
};

struct Body {
  std::string bytes;
  bool truncated = false;
};

// A Content-Length past `max_bytes` (or past what 64 bits hold).
bool announces_too_much(const HttpHeaders& headers, std::size_t max_bytes);

// The rest of an open stream's body.
boost::asio::awaitable<Result<Body, BodyError>> read_body(HttpStream& stream, const BodyLimits& limits);

// Sends the request and reads its body; a Content-Length past the cap is
// refused before the body is read.
boost::asio::awaitable<Result<std::string, BodyError>> fetch_body(HttpClient& client, HttpRequest request,
                                                                  const BodyLimits& limits);

}  // namespace tessivar::net
