// server: the main listener. Owns the loopback socket and one task per
// connection that reads a request's header, lets the router guard and match
// it, reads the body within the route's limit and writes the reply (whole,
// or piece by piece for a stream).
#pragma once

#include "result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

  // Accepts connections until close(); each runs on its own strand. The
  // router must outlive every connection.
  boost::asio::awaitable<void> serve(const Router& router);
  void close();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessivar::api
