// stream: the type of a connection's socket stream, shared by the server,
// its reply writer and the raw body reader.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace tessivar::api {

// Typed on the connection's strand over the io_context rather than on
// any_io_executor: Beast copies the stream's executor into every read, write
// and timer wait, and a type-erased strand is too large for the erasure's
// own room, so each copy also counts a shared block of its own.
using ConnectionStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
using ConnectionStream = boost::beast::basic_stream<boost::asio::ip::tcp, ConnectionStrand>;

}  // namespace tessivar::api
