// loopback_post: a streamed HTTP/1.1 POST to a service on 127.0.0.1, for the
// local runtime's inference calls and the preparation of its models. The
// answer's head comes at once and its body piece by piece as it arrives, on
// the caller's executor: no hop to the curl thread and back for every piece.
#pragma once

#include "base/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessivar::net {

// The answer of one loopback POST; dropping it closes the connection.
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

// POST `target` on 127.0.0.1:`port` with the headers and body, without a
// time limit; one connection per call, closed after the answer.
boost::asio::awaitable<Result<LoopbackStream, HttpError>> loopback_post(std::uint16_t port, std::string target,
                                                                        HttpHeaders headers, std::string body);

// The cap of an answer read whole, as a default client's buffered body.
inline constexpr std::size_t kLoopbackBodyCap = 64 * 1024 * 1024;

// loopback_post with the answer read whole: its status, headers and body.
// A body past kLoopbackBodyCap fails as kTooLarge.
boost::asio::awaitable<Result<HttpResponse, HttpError>> loopback_send(std::uint16_t port, std::string target,
                                                                      HttpHeaders headers, std::string body);

}  // namespace tessivar::net
