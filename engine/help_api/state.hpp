// help_api/state: what the help routes make once per engine process and
// keep until it exits: the client that talks to the hosted help service and
// the device id sent with every call. Neither is reset on sign-out.
#pragma once

#include "base/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace tessivar::help_api {

class HelpState {
 public:
  // `executor` runs the client's completions; an empty one takes the first
  // caller's.
  explicit HelpState(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // The shared client, made by the first caller; concurrent first callers
  // wait for it. The error is the client library's text.
  Result<net::HttpClient*, std::string> client(const boost::asio::any_io_executor& caller);

  // The device id, worked out by the first caller with `make` (blocking
  // file work); concurrent first callers wait for that one result.
  template <class F>
  const std::string& device_id(F make) {
    std::call_once(id_once_, [&] { device_id_ = make(); });
    return device_id_;
  }

 private:
  boost::asio::any_io_executor executor_;
  std::once_flag client_once_;
  std::optional<net::HttpClient> client_;
  std::string client_error_;
  std::once_flag id_once_;
  std::string device_id_;
};

}  // namespace tessivar::help_api
