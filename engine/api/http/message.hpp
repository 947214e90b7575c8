// message: the request and reply that handlers see. Owns Request, Reply,
// Caller and ReplyStream; the server turns these into and out of the wire
// form, so no handler ever sees a socket or a Beast type.
#pragma once

#include "base/ascii.hpp"
#include "base/failure.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::runtime {
class Notify;
}

namespace tessivar::api {

enum class Method { Get, Head, Post, Put, Delete, Options, Patch, Other };

std::string_view method_name(Method m);

struct Header {
  std::string name;
  std::string value;
};

// The calling app, attached by the request guard on every guarded route.
struct Caller {
  std::string app;
};

// Header names compare without ASCII case.
using ascii::iequals;

// A value a header can carry: no control byte but the tab, so text from
// outside cannot start a header of its own.
bool is_header_value(std::string_view value);
// Replaces every header of that name.
void replace_header(std::vector<Header>& headers, std::string_view name, std::string value);

// A request body that the handler reads itself, piece by piece, on a route
// registered with raw_body(): nothing more is taken from the client until
// the handler asks, so a slow disk slows the sender instead of filling
// memory. Each read waits within the server's body read limit.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills the front of `into` with the next bytes of the body (at least one
  // when `into` is not empty); 0 at the body's end or when it failed. A body
  // that failed (the client left, a chunk did not parse, more bytes than the
  // route's limit) is answered by the server itself, whatever the handler
  // returns.
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<char> into) = 0;
  // The body was read to its end.
  virtual bool whole() const = 0;
};

struct Request {
  Method method = Method::Get;
  std::string target;  // as sent: path and query
  std::string path;    // raw, before percent-decoding
  std::string query;   // raw, without '?'; empty when absent
  std::vector<Header> headers;
  std::string body;
  // Set, instead of `body`, while a raw-body route's handler runs.
  BodySource* body_source = nullptr;
  std::optional<Caller> caller;
  // Path parameters by pattern name, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;

  // The first header of that name, if any.
  const std::string* header(std::string_view name) const;
  // The decoded path parameter; empty when the pattern has none of that name.
  std::string_view param(std::string_view name) const;
};

// A reply body that goes out piece by piece (server-sent events). next()
// yields the next piece, or nothing at the end; the server drops the stream
// when the client goes away, and its destructor releases what it holds.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // Asked after next() yielded nothing: true when the body broke off, which
  // the client then sees as a connection closed without the last chunk.
  virtual bool broke_off() const { return false; }
  // A body that something besides its client may end (an outside app's chat
  // when the gateway is switched off): once this is notified the server
  // drops the body unfinished, as when the client leaves. Null: none.
  virtual runtime::Notify* ended_by() { return nullptr; }
};

struct ErrorReply;

struct Reply {
  Reply() = default;
  Reply(const ErrorReply& error);  // NOLINT: handlers return errors as replies

  std::uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;
  std::unique_ptr<ReplyStream> stream;  // when set, body is unused
  // With a stream: the body's whole length, sent as Content-Length with the
  // pieces unchunked (a file read from disk piece by piece). A stream that
  // ends short of it closes the connection.
  std::optional<std::uint64_t> length;
  // A refusal the engine answers itself (an ErrorReply, a hosted refusal):
  // what its body says, so an in-process caller never reads it back out of
  // the body. Null for every other reply, an upstream's own error answer
  // passed through included.
  std::shared_ptr<const Failure> failure;

  const std::string* header(std::string_view name) const;
  // Replaces every header of that name.
  void set_header(std::string_view name, std::string value);
};

// Compact JSON with `content-type: application/json`.
Reply json_reply(const nlohmann::json& value, std::uint16_t status = 200);
// The same for a body already written as JSON (a record's own key order, an
// upstream's answer): the one builder of such replies.
Reply json_text_reply(std::uint16_t status, std::string body);
// A body with `content-type: text/plain; charset=utf-8`.
Reply text_reply(std::uint16_t status, std::string body);
// Status only, empty body.
Reply empty_reply(std::uint16_t status);

}  // namespace tessivar::api
