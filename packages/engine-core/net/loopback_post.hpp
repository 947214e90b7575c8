// loopback_post: streamed HTTP/1.1 calls to a service on 127.0.0.1, for the
// local runtime's inference calls, the preparation of its models and its
// quick checks. The answer's head comes at once and its body piece by piece
// as it arrives, on the caller's executor: no hop to the curl thread and back
// for every piece. Connections are kept alive in one small pool per port and
// used again by the next call.
#pragma once

#include "base/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessivar::net {

// How long a kept connection may sit unused before it is closed instead of
// used again: well inside any idle limit a service might set for itself.
inline constexpr std::chrono::seconds kLoopbackIdle{15};
// Kept connections per port; more at once are closed after their answer.
inline constexpr std::size_t kLoopbackKept = 8;

// The answer of one loopback call. Its connection goes back to the pool once
// the body was read to its end; dropping it earlier closes the connection.
class LoopbackStream {
 public:
  struct State;
  explicit LoopbackStream(std::unique_ptr<State> state);
  LoopbackStream(LoopbackStream&&) noexcept;
  LoopbackStream& operator=(LoopbackStream&&) noexcept;
  ~LoopbackStream();

  int status() const;
  const HttpHeaders& headers() const;
  // The next piece of the body; nothing at its end; an error when the
  // connection broke off before it.
  boost::asio::awaitable<Result<std::optional<std::string>, HttpError>> read();

 private:
  std::unique_ptr<State> state_;
};

struct LoopbackCall {
  std::string method = "POST";
  std::string target;
  HttpHeaders headers;
  std::string body;
  // One deadline for the whole call, the body's end included; none: no limit.
  std::optional<std::chrono::milliseconds> limit;
  // A fresh connection from this local port (tests of the self-connect).
  std::optional<std::uint16_t> from;
};

// `call` on 127.0.0.1:`port`, on a kept connection when one is at hand.
// A kept connection that turns out closed is replaced by a fresh one once,
// without the caller seeing it (see loopback_post.cpp for when that is safe).
boost::asio::awaitable<Result<LoopbackStream, HttpError>> loopback_open(std::uint16_t port, LoopbackCall call);

// POST `target` with the headers and body, without a time limit.
boost::asio::awaitable<Result<LoopbackStream, HttpError>> loopback_post(std::uint16_t port, std::string target,
                                                                        HttpHeaders headers, std::string body);

// The cap of an answer read whole, as a default client's buffered body.
inline constexpr std::size_t kLoopbackBodyCap = 64 * 1024 * 1024;

// `call` with the answer read whole: its status, headers and body. A body
// past `cap` fails as kTooLarge.
boost::asio::awaitable<Result<HttpResponse, HttpError>> loopback_call(std::uint16_t port, LoopbackCall call,
                                                                      std::size_t cap = kLoopbackBodyCap);

// loopback_post with the answer read whole.
boost::asio::awaitable<Result<HttpResponse, HttpError>> loopback_send(std::uint16_t port, std::string target,
                                                                      HttpHeaders headers, std::string body);

// Whether a call to `port` got the head of an answer within the last `span`.
bool loopback_answered_within(std::uint16_t port, std::chrono::milliseconds span);

// Closes every connection kept to `port`: its service stopped or was replaced.
void loopback_forget(std::uint16_t port);

// Connections kept to `port` now, for tests.
std::size_t loopback_kept(std::uint16_t port);

}  // namespace tessivar::net
