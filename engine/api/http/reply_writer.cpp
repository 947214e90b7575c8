#include "api/http/reply_writer.hpp"

#include "api/http/beast_pch.hpp"
#include "runtime/notify.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessivar::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

// How the body's end is told: not at all (a bodiless or HEAD reply whose
// length is unknown), by its length, or by the last chunk.
enum class Framing { kNone, kLength, kChunked };

void append_number(std::string& out, std::uint64_t n) {
  std::array<char, 20> digits;
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
  out.append(digits.data(), end);
}

// The reply's head as Beast's serializer writes it, into the connection's
// own text: its storage stays from reply to reply, where a fields object
// allocates every header anew. The framing headers are the server's alone;
// no handler sets them.
void format_head(std::string& out, const Reply& reply, Framing framing, std::uint64_t length, bool keep_alive) {
  out.assign("HTTP/1.1 ");
  append_number(out, reply.status);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(reply.status));
  out += "\r\n";
  for (const auto& h : reply.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (framing == Framing::kLength) {
    out += "Content-Length: ";
    append_number(out, length);
    out += "\r\n";
  } else if (framing == Framing::kChunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
}

// Reads and drops whatever the client sends while its stream is open; ends
// when the client closes, so a closed stream is noticed at once rather than
// at the next write.
asio::awaitable<void> wait_for_close(ConnectionStream& stream) {
  char scratch[512];
  for (;;) {
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// True when the body ended cleanly: its last chunk written, or as many
// bytes as the Content-Length announced.
asio::awaitable<bool> pump(ConnectionStream& stream, ReplyStream& body, std::optional<std::uint64_t> length) {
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

// pump, unless the body is ended from outside first: false then, and the
// connection closes with the body unfinished.
asio::awaitable<bool> pump_or_end(ConnectionStream& stream, ReplyStream& body, std::optional<std::uint64_t> length) {
  runtime::Notify* ended = body.ended_by();
  if (ended == nullptr) co_return co_await pump(stream, body, length);
  auto outcome = co_await (pump(stream, body, length) || ended->wait());
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace

// Completes when the client closes or resets the connection while its
// request is being handled, so the handler's pending waits are cancelled.
// Bytes that arrive meanwhile (a pipelined request) are kept in `buffer` for
// the next parse, and the watch then simply waits to be cancelled.
asio::awaitable<void> watch_for_close(ConnectionStream& stream, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  buffer.commit(n);
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// Writes the reply; false when the connection is gone or must close.
// `pending` counts the reply until it is written, or for a stream until its
// header is.
asio::awaitable<bool> write_reply(ConnectionStream& stream, beast::flat_buffer& buffer, std::string& head_text,
                                  Reply reply, bool head, bool keep_alive, InFlight& pending) {
  // The limits bound reading the request; a reply takes as long as it takes.
  stream.expires_never();
  if (reply.stream && !head) {
    format_head(head_text, reply, reply.length ? Framing::kLength : Framing::kChunked, reply.length.value_or(0),
                keep_alive);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head_text), asio::as_tuple(asio::use_awaitable));
    pending.end();
    if (ec) co_return false;
    bool clean = false;
    try {
      // A connection that stays open keeps what the client sends meanwhile
      // (its next request); one that closes after the stream drops it.
      if (keep_alive) {
        auto outcome = co_await (pump_or_end(stream, *reply.stream, reply.length) || watch_for_close(stream, buffer));
        clean = outcome.index() == 0 && std::get<0>(outcome);
      } else {
        co_await (pump_or_end(stream, *reply.stream, reply.length) || wait_for_close(stream));
      }
    } catch (const boost::system::system_error&) {
      // A failed write means the client left; the stream ends either way.
    }
    reply.stream.reset();
    co_return clean;
  }
  // 204 and 304 carry no body and no Content-Length; a HEAD reply tells the
  // length its body would have, where it is known.
  bool bodiless = reply.status == 204 || reply.status == 304;
  if (head || bodiless) {
    Framing framing = Framing::kNone;
    std::uint64_t length = 0;
    if (reply.stream && reply.length && !bodiless) {
      framing = Framing::kLength;
      length = *reply.length;
    } else if (!reply.stream && !bodiless) {
      framing = Framing::kLength;
      length = reply.body.size();
    }
    format_head(head_text, reply, framing, length, keep_alive);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head_text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  format_head(head_text, reply, Framing::kLength, reply.body.size(), keep_alive);
  std::array<asio::const_buffer, 2> wire{asio::buffer(head_text), asio::buffer(reply.body)};
  auto [ec, n] = co_await asio::async_write(stream, wire, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace tessivar::api
