// server: the main listener. Owns the loopback socket and one task per
// connection that reads a request's header, lets the router guard and match
// it, reads the body within the route's limit and writes the reply (whole,
// or piece by piece for a stream).
#pragma once

#include "base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tessivar::api {

class Router;

class Server {
 public:
  // Binds 127.0.0.1:port (0 lets the system pick); the error is the
  // system's text.
  static Result<std::unique_ptr<Server>, std::string> bind(const boost::asio::any_io_executor& ex,
                                                            std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  // Accepts connections until close() or until the wait is cancelled, then
  // closes the listening socket; each connection runs on its own strand.
  // The router must outlive every connection.
  boost::asio::awaitable<void> serve(const Router& router);
  void close();

  // Blocks until no reply is being produced or written (a stream counts
  // until its header is written), or `limit` passes; true when none is.
  // The process ends right after, so what was answered must be on the wire.
  bool wait_for_replies(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  boost::asio::awaitable<void> accept_loop(const Router& router, boost::asio::any_io_executor ex);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessivar::api
