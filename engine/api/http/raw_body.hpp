// raw_body: the body of a raw-body route, read by its handler as it arrives
// instead of ahead of it (a file upload written to disk piece by piece).
// Apart from the server for its compile cost: the parser of a body read
// into the handler's own memory is a Beast instantiation of its own.
#pragma once

#include "api/http/message.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "api/http/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tessivar::api {

// The client asked to be told before it sends the body.
bool wants_continue(const Request& req);

// How the request ended: the reply to write, or none when the client left
// (the connection then just closes), and whether the body was read whole,
// without which the connection closes after the reply.
struct RawOutcome {
  std::optional<Reply> reply;
  bool whole = false;
};

// Runs the handler with the body, whose head `parser` has read, as its
// Request::body_source. A body that failed gets the server's own answer,
// whatever the handler returned.
boost::asio::awaitable<RawOutcome> run_with_raw_body(
    ConnectionStream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::string_body>&& parser, const Router& router,
    const Router::Prepared& prepared, Request& req, const ServerLimits& limits);

}  // namespace tessivar::api
