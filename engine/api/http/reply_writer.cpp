#include "api/http/reply_writer.hpp"

#include "api/http/beast_pch.hpp"

#include <optional>
#include <string>
#include <utility>

namespace tessivar::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

template <class Message>
void copy_headers(const Reply& reply, Message& res) {
  for (const auto& h : reply.headers) res.insert(h.name, h.value);
}

// Reads and drops whatever the client sends while its stream is open; ends
// when the client closes, so a closed stream is noticed at once rather than
// at the next write.
asio::awaitable<void> wait_for_close(beast::tcp_stream& stream) {
  char scratch[512];
  for (;;) {
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// True when the body ended cleanly: its last chunk written, or as many
// bytes as the Content-Length announced.
asio::awaitable<bool> pump(beast::tcp_stream& stream, ReplyStream& body, std::optional<std::uint64_t> length) {
  std::uint64_t sent = 0;
  for (;;) {
    std::optional<std::string> piece = co_await body.next();
    if (!piece) {
      if (body.broke_off()) co_return false;  // the connection closes unfinished
      if (length) co_return sent == *length;
      co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
      co_return true;
    }
    if (piece->empty()) continue;  // an empty chunk would end the body
    if (length) {
      if (piece->size() > *length - sent) co_return false;  // more than announced
      sent += piece->size();
      co_await asio::async_write(stream, asio::buffer(*piece), asio::use_awaitable);
    } else {
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), asio::use_awaitable);
    }
  }
}

}  // namespace

// Completes when the client closes or resets the connection while its
// request is being handled, so the handler's pending waits are cancelled.
// Bytes that arrive meanwhile (a pipelined request) are kept in `buffer` for
// the next parse, and the watch then simply waits to be cancelled.
asio::awaitable<void> watch_for_close(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  buffer.commit(n);
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// Writes the reply; false when the connection is gone or must close.
// `pending` counts the reply until it is written, or for a stream until its
// header is.
asio::awaitable<bool> write_reply(beast::tcp_stream& stream, beast::flat_buffer& buffer, Reply reply, bool head,
                                  bool keep_alive, InFlight& pending) {
  // The limits bound reading the request; a reply takes as long as it takes.
  stream.expires_never();
  if (reply.stream && !head) {
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    copy_headers(reply, res);
    if (reply.length) {
      res.content_length(*reply.length);
    } else {
      res.chunked(true);
    }
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    pending.end();
    if (ec) co_return false;
    bool clean = false;
    try {
      // A connection that stays open keeps what the client sends meanwhile
      // (its next request); one that closes after the stream drops it.
      if (keep_alive) {
        auto outcome = co_await (pump(stream, *reply.stream, reply.length) || watch_for_close(stream, buffer));
        clean = outcome.index() == 0 && std::get<0>(outcome);
      } else {
        co_await (pump(stream, *reply.stream, reply.length) || wait_for_close(stream));
      }
    } catch (const boost::system::system_error&) {
      // A failed write means the client left; the stream ends either way.
    }
    reply.stream.reset();
    co_return clean;
  }
  // 204 and 304 carry no body and no Content-Length.
  bool bodiless = reply.status == 204 || reply.status == 304;
  if (head || bodiless) {
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    copy_headers(reply, res);
    if (reply.stream && reply.length && !bodiless) {
      res.content_length(*reply.length);
    } else if (!reply.stream && !bodiless) {
      res.content_length(reply.body.size());
    }
    res.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  copy_headers(reply, res);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace tessivar::api
