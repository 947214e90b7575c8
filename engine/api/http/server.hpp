// server: the main listener. Owns the loopback socket and one task per
// connection that reads a request's header, lets the router guard and match
// it, reads the body within the route's limit and writes the reply (whole,
// or piece by piece for a stream). Owns the limits on reading a request, on
// connections that have not passed the guard, and on what is read after an
// early reply.
#pragma once

#include "base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::api {

class Router;

// Limits on reading requests, never on replies: an event stream, a long
// answer or a lease wait runs as long as it needs. A client that exceeds one
// is cut off, without an answer unless one was already given.
struct ServerLimits {
  // From a request's first byte to the end of its head; also how long a new
  // connection, or one that has not passed the guard, may stay silent.
  std::chrono::milliseconds head{10'000};
  // The longest wait for each read of a request body.
  std::chrono::milliseconds body_read{30'000};
  // A kept-alive connection that has passed the guard, between requests.
  std::chrono::milliseconds idle{60'000};
  // Open connections that have not passed the guard. At the cap the server
  // closes the oldest of them to accept the next, so idle sockets can use up
  // neither the descriptors nor a real client's wait.
  std::size_t unguarded_cap = 256;
  // After a reply given before its request was read whole (a refusal), what
  // the client still sends is read and dropped for at most this long and
  // this many bytes before the socket closes: closing on unread bytes resets
  // the connection, and a client still uploading then fails on its write
  // instead of reading the reply. The bytes allow twice the largest body
  // limit of the routes whose bodies are read ahead (32 MiB); an upload to a
  // raw-body route refused early is cut off after them.
  std::chrono::milliseconds linger{2'000};
  std::uint64_t linger_bytes = std::uint64_t{64} << 20;
};

class Server {
 public:
  // Binds 127.0.0.1:port (0 lets the system pick); the error is the
  // system's text. `io` is an io_context's own executor (not a strand), where
  // the accept loop runs. Connections go to the I/O threads in `threads`
  // (each an io_context's own executor) in turn, each on a strand of its
  // own there, so its reads, its handler's own sockets and its reply stay on
  // one thread. `io`'s own thread is left out when there are others: the
  // accept loop and the state every connection shares live there, and a
  // connection's long handler must delay neither. None: every connection
  // on `io`.
  static Result<std::unique_ptr<Server>, std::string> bind(const boost::asio::any_io_executor& io, std::uint16_t port,
                                                           ServerLimits limits = {},
                                                           std::vector<boost::asio::any_io_executor> threads = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  // Accepts connections until close() or until the wait is cancelled, then
  // closes the listening socket; each connection runs on its own strand on
  // its I/O thread, whatever executor this is awaited on. Each connection holds the router
  // until it ends, which may be after serving has.
  boost::asio::awaitable<void> serve(std::shared_ptr<const Router> router);
  void close();

  // Blocks until no reply is being produced or written (a stream counts
  // until its header is written), or `limit` passes; true when none is.
  // The process ends right after, so what was answered must be on the wire.
  bool wait_for_replies(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessivar::api
