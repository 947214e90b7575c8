#include "api/http/raw_body.hpp"

#include "api/http/beast_pch.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace tessivar::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Each read from the socket. Larger reads cost fewer trips through the
// stream and its timer; the bytes wait in the connection's buffer until the
// handler asks for them, so this is also what a connection may hold beyond
// the handler's own memory.
constexpr std::size_t kRawRead = 256 * 1024;

enum class BodyEnd { kReading, kWhole, kTooLarge, kBroken, kGone };

class WireBody final : public BodySource {
 public:
  WireBody(ConnectionStream& stream, beast::flat_buffer& buffer, http::request_parser<http::string_body>&& head,
           std::size_t limit, std::chrono::milliseconds read_limit, bool continue_owed)
      : stream_(stream),
        buffer_(buffer),
        parser_(std::move(head)),
        read_limit_(read_limit),
        continue_owed_(continue_owed) {
    parser_.body_limit(limit);
    parser_.eager(true);
    if (parser_.is_done()) end_ = BodyEnd::kWhole;
  }

  asio::awaitable<std::size_t> read_some(std::span<char> into) override {
    if (end_ != BodyEnd::kReading || into.empty()) co_return 0;
    if (continue_owed_) {
      continue_owed_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(read_limit_);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
      if (ec) end_ = BodyEnd::kGone;
    }
    while (end_ == BodyEnd::kReading) {
      std::size_t got = parse_into(into);
      if (got != 0 || end_ != BodyEnd::kReading) co_return got;
      stream_.expires_after(read_limit_);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kRawRead), asio::as_tuple(asio::use_awaitable));
      buffer_.commit(n);
      // A body that stops short has lost its sender, or was cut off by the
      // read limit; either way nobody waits for an answer.
      if (ec) end_ = BodyEnd::kGone;
    }
    co_return 0;
  }

  bool whole() const override { return end_ == BodyEnd::kWhole; }
  BodyEnd end() const { return end_; }
  const std::string& cause() const { return cause_; }

 private:
  // What the buffer already holds, parsed into `into`; the bytes given, 0
  // when the buffer needs more from the socket or the body failed.
  std::size_t parse_into(std::span<char> into) {
    auto& body = parser_.get().body();
    body.data = into.data();
    body.size = into.size();
    body.more = true;
    beast::error_code ec;
    while (!parser_.is_done() && body.size != 0 && buffer_.size() != 0) {
      std::size_t used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
      if (ec || used == 0) break;
    }
    std::size_t got = into.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::body_limit) {
      end_ = BodyEnd::kTooLarge;
      return 0;
    }
    if (ec) {
      end_ = BodyEnd::kBroken;
      cause_ = ec.message();
      return 0;
    }
    if (parser_.is_done()) end_ = BodyEnd::kWhole;
    return got;
  }

  ConnectionStream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body> parser_;
  std::chrono::milliseconds read_limit_;
  bool continue_owed_;
  BodyEnd end_ = BodyEnd::kReading;
  std::string cause_;
};

}  // namespace

bool wants_continue(const Request& req) {
  const std::string* expect = req.header("expect");
  return expect != nullptr && iequals(*expect, "100-continue");
}

asio::awaitable<RawOutcome> run_with_raw_body(ConnectionStream& stream, beast::flat_buffer& buffer,
                                              http::request_parser<http::string_body>&& parser, const Router& router,
                                              const Router::Prepared& prepared, Request& req,
                                              const ServerLimits& limits) {
  if (auto length = parser.content_length(); length && *length > prepared.body_limit)
    co_return RawOutcome{router.refuse_body(prepared, BodyFault::kTooLarge, {}), parser.is_done()};
  WireBody body(stream, buffer, std::move(parser), prepared.body_limit, limits.body_read, wants_continue(req));
  req.body_source = &body;
  Reply reply = co_await router.run(prepared, req);
  req.body_source = nullptr;
  switch (body.end()) {
    case BodyEnd::kGone: co_return RawOutcome{};
    case BodyEnd::kTooLarge: co_return RawOutcome{router.refuse_body(prepared, BodyFault::kTooLarge, {}), false};
    case BodyEnd::kBroken: co_return RawOutcome{router.refuse_body(prepared, BodyFault::kBroken, body.cause()), false};
    case BodyEnd::kWhole: co_return RawOutcome{std::move(reply), true};
    case BodyEnd::kReading: break;
  }
  co_return RawOutcome{std::move(reply), false};
}

}  // namespace tessivar::api
