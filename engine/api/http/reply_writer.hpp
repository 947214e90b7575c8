// reply_writer: how the server writes one reply to its connection (whole,
// bodiless or streamed in chunks) and watches for the client leaving while a
// request is handled. Apart from the server for its compile cost: Beast's
// write instantiations are half of the server's.
#pragma once

#include "api/http/message.hpp"
#include "api/http/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace tessivar::api {

// Counts one reply in the making while it lives; end() stops counting early.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::uint64_t>& counter) : counter_(&counter) { ++*counter_; }
  ~InFlight() { end(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  void end() {
    if (counter_ == nullptr) return;
    --*counter_;
    counter_ = nullptr;
  }

 private:
  std::atomic<std::uint64_t>* counter_;
};

// Completes when the client closes or resets the connection while its
// request is being handled. Bytes that arrive meanwhile (a pipelined
// request) are kept in `buffer` for the next parse.
boost::asio::awaitable<void> watch_for_close(ConnectionStream& stream, boost::beast::flat_buffer& buffer);

// Writes the reply; false when the connection is gone or must close. The
// head is made in `head_text`, the connection's own, so its storage serves
// every reply of the connection. `pending` counts the reply until it is
// written, or for a stream until its header is.
boost::asio::awaitable<bool> write_reply(ConnectionStream& stream, boost::beast::flat_buffer& buffer,
                                         std::string& head_text, Reply reply, bool head, bool keep_alive,
                                         InFlight& pending);

}  // namespace tessivar::api
