#include "net/loopback_post.hpp"

#include "runtime/cancelled.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <utility>

namespace tessivar::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

struct LoopbackStream::State {
  explicit State(const asio::any_io_executor& executor) : stream(executor) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  HttpHeaders headers;
  bool done = false;
};

namespace {

constexpr std::size_t kPiece = 16 * 1024;

HttpError error_of(const beast::error_code& ec, HttpErrorKind kind, std::string context) {
  if (ec == asio::error::operation_aborted) return {HttpErrorKind::kCancelled, std::string(runtime::kCancelledMessage)};
  return {kind, std::move(context) + ec.message()};
}

}  // namespace

LoopbackStream::LoopbackStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopbackStream::LoopbackStream(LoopbackStream&&) noexcept = default;
LoopbackStream& LoopbackStream::operator=(LoopbackStream&&) noexcept = default;
LoopbackStream::~LoopbackStream() = default;

int LoopbackStream::status() const { return state_->parser.get().result_int(); }
const HttpHeaders& LoopbackStream::headers() const { return state_->headers; }

asio::awaitable<Result<std::optional<std::string>, HttpError>> LoopbackStream::read() {
  State& s = *state_;
  while (!s.done) {
    std::string piece(kPiece, '\0');
    auto& body = s.parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    auto [ec, n] = co_await http::async_read_some(s.stream, s.buffer, s.parser, asio::as_tuple(asio::use_awaitable));
    // A full piece is no fault: the rest comes with the next read.
    if (ec && ec != http::error::need_buffer) co_return Err(error_of(ec, HttpErrorKind::kTransfer, "The answer broke off: "));
    piece.resize(kPiece - s.parser.get().body().size);
    s.done = s.parser.is_done();
    if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
  }
  co_return std::optional<std::string>();
}

asio::awaitable<Result<LoopbackStream, HttpError>> loopback_post(std::uint16_t port, std::string target,
                                                                 HttpHeaders headers, std::string body) {
  auto state = std::make_unique<LoopbackStream::State>(co_await asio::this_coro::executor);
  std::string host = "127.0.0.1:" + std::to_string(port);
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  auto [cec] = co_await state->stream.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Err(error_of(cec, HttpErrorKind::kConnect, "Could not connect to " + host + ": "));
  beast::error_code ignored;
  state->stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);

  http::request<http::string_body> req{http::verb::post, std::move(target), 11};
  req.set(http::field::host, host);
  for (const HttpHeader& h : headers) req.set(h.name, h.value);
  req.body() = std::move(body);
  req.keep_alive(false);
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(state->stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return Err(error_of(wec, HttpErrorKind::kTransfer, "Could not send to " + host + ": "));

  // The body streams for as long as the service sends it.
  state->parser.body_limit(boost::none);
  auto [rec, rn] = co_await http::async_read_header(state->stream, state->buffer, state->parser,
                                                    asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Err(error_of(rec, HttpErrorKind::kTransfer, "No answer from " + host + ": "));
  for (const auto& field : state->parser.get())
    state->headers.push_back(HttpHeader{std::string(field.name_string()), std::string(field.value())});
  state->done = state->parser.is_done();
  co_return LoopbackStream(std::move(state));
}

asio::awaitable<Result<HttpResponse, HttpError>> loopback_send(std::uint16_t port, std::string target,
                                                               HttpHeaders headers, std::string body) {
  auto stream = co_await loopback_post(port, target, std::move(headers), std::move(body));
  if (!stream) co_return Err(std::move(stream).error());
  HttpResponse answer{stream->status(), stream->headers(), {}, "http://127.0.0.1:" + std::to_string(port) + target};
  for (;;) {
    auto piece = co_await stream->read();
    if (!piece) co_return Err(std::move(piece).error());
    if (!*piece) co_return answer;
    if ((*piece)->size() > kLoopbackBodyCap - answer.body.size())
      co_return Err(HttpError{HttpErrorKind::kTooLarge,
                              "The response body is larger than " + std::to_string(kLoopbackBodyCap) + " bytes."});
    answer.body += **piece;
  }
}

}  // namespace tessivar::net
