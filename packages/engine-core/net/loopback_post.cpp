#include "net/loopback_post.hpp"

#include "net/loopback_get.hpp"
#include "runtime/cancelled.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace tessivar::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// The kept connections of every port, as bare descriptors: a descriptor
// carries no executor, so the next call wraps it in a socket on its own.
class KeptConnections {
 public:
  // The newest kept connection to `port` that is still fit; older or
  // closed ones met on the way are closed.
  std::optional<int> take(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].port != port) continue;
      Kept entry = kept_[i];
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      if (Clock::now() - entry.since <= kLoopbackIdle && still_open(entry.fd)) return entry.fd;
      ::close(entry.fd);
    }
    return std::nullopt;
  }

  void give(std::uint16_t port, int fd) {
    std::lock_guard lock(mutex_);
    if (count_locked(port) >= kLoopbackKept) {
      ::close(fd);
      return;
    }
    kept_.push_back({port, fd, Clock::now()});
  }

  void forget(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [port](const Kept& k) {
      if (k.port != port) return false;
      ::close(k.fd);
      return true;
    });
  }

  std::size_t count(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    return count_locked(port);
  }

  void note_answer(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    for (Answered& a : answered_) {
      if (a.port != port) continue;
      a.at = Clock::now();
      return;
    }
    answered_.push_back({port, Clock::now()});
  }

  bool answered_within(std::uint16_t port, Clock::duration span) {
    std::lock_guard lock(mutex_);
    for (const Answered& a : answered_)
      if (a.port == port) return Clock::now() - a.at <= span;
    return false;
  }

 private:
  struct Kept {
    std::uint16_t port;
    int fd;
    Clock::time_point since;
  };

  // A kept connection has nothing to read: an end, an error or stray bytes
  // all mean it cannot carry another exchange.
  static bool still_open(int fd) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::size_t count_locked(std::uint16_t port) const {
    return static_cast<std::size_t>(
        std::count_if(kept_.begin(), kept_.end(), [port](const Kept& k) { return k.port == port; }));
  }

  struct Answered {
    std::uint16_t port;
    Clock::time_point at;
  };

  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::vector<Answered> answered_;  // one entry per port ever answered
};

// Never destroyed: detached calls may still hand connections back while the
// process exits.
KeptConnections& kept_connections() {
  static KeptConnections* p = new KeptConnections;
  return *p;
}

HttpError loopback_error(const beast::error_code& ec, HttpErrorKind kind, std::string context) {
  if (ec == asio::error::operation_aborted) return {HttpErrorKind::kCancelled, std::string(runtime::kCancelledMessage)};
  if (ec == beast::error::timeout) return {HttpErrorKind::kTimeout, std::move(context) + ec.message()};
  return {kind, std::move(context) + ec.message()};
}

// A closed kept connection shows as one of these before the answer's first byte.
bool closed_while_idle(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace

struct LoopbackStream::State {
  explicit State(const asio::any_io_executor& executor, std::uint16_t port) : stream(executor), port(port) {}
  beast::tcp_stream stream;
  std::uint16_t port;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  HttpHeaders headers;
  bool done = false;
  bool timed = false;

  // At the body's end: the connection goes back to the pool when the
  // service lets it stay open and sent nothing past this answer.
  void finish() {
    done = true;
    if (!parser.keep_alive() || buffer.size() != 0 || !stream.socket().is_open()) return;
    if (timed) stream.expires_never();
    beast::error_code ec;
    int fd = stream.socket().release(ec);
    if (!ec) kept_connections().give(port, fd);
  }
};

namespace {

constexpr std::size_t kLoopbackPiece = 16 * 1024;

// A fresh connection, refused when it met itself: while nothing listens on
// a port in the ephemeral range, our own connect can be handed that port as
// its local one and be connected to itself. Such a socket holds the port
// from its service, so it is reset at once rather than closed in order.
asio::awaitable<beast::error_code> connect_fresh(beast::tcp_stream& stream, std::uint16_t port,
                                                 std::optional<std::uint16_t> from) {
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  beast::error_code ec;
  if (from) {
    stream.socket().open(asio::ip::tcp::v4(), ec);
    if (!ec) stream.socket().bind({loopback, *from}, ec);
    if (ec) co_return ec;
  }
  std::tie(ec) =
      co_await stream.async_connect(asio::ip::tcp::endpoint(loopback, port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  beast::error_code lec, rec;
  auto local = stream.socket().local_endpoint(lec);
  auto remote = stream.socket().remote_endpoint(rec);
  if (lec || rec || local == remote) {
    stream.socket().set_option(asio::socket_base::linger(true, 0), lec);
    stream.socket().close(lec);
    co_return beast::error_code(asio::error::connection_refused);
  }
  stream.socket().set_option(asio::ip::tcp::no_delay(true), lec);
  co_return beast::error_code{};
}

// Takes a kept connection into `stream`; false when none is at hand.
bool reuse(beast::tcp_stream& stream, std::uint16_t port) {
  auto fd = kept_connections().take(port);
  if (!fd) return false;
  beast::error_code ec;
  stream.socket().assign(asio::ip::tcp::v4(), *fd, ec);
  if (!ec) return true;
  ::close(*fd);
  return false;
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
    std::string piece(kLoopbackPiece, '\0');
    auto& body = s.parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    auto [ec, n] = co_await http::async_read_some(s.stream, s.buffer, s.parser, asio::as_tuple(asio::use_awaitable));
    // A full piece is no fault: the rest comes with the next read.
    if (ec && ec != http::error::need_buffer)
      co_return Err(loopback_error(ec, HttpErrorKind::kTransfer, "The answer broke off: "));
    piece.resize(kLoopbackPiece - s.parser.get().body().size);
    if (s.parser.is_done()) s.finish();
    if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
  }
  co_return std::optional<std::string>();
}

// Why a kept connection may be replaced and the request sent again: a
// service closes a kept connection while it idles, without reading what
// arrives on it, and every request it did read gets an answer. So when a
// kept connection fails on the write, or ends before the first byte of the
// answer, the request was not taken: unless the service died while working
// on it, and then the fresh connection finds no one listening, or a new
// process that never saw the request. This holds for every method, which is
// why even a POST is sent again; a time-out or a cancel is never retried.
asio::awaitable<Result<LoopbackStream, HttpError>> loopback_open(std::uint16_t port, LoopbackCall call) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto deadline = call.limit ? std::optional<Clock::time_point>(Clock::now() + *call.limit) : std::nullopt;

  http::request<http::string_body> req{http::string_to_verb(call.method), std::move(call.target), 11};
  req.set(http::field::host, host);
  for (const HttpHeader& h : call.headers) req.set(h.name, h.value);
  req.body() = std::move(call.body);
  req.prepare_payload();

  for (bool may_reuse = true;; may_reuse = false) {
    auto state = std::make_unique<LoopbackStream::State>(executor, port);
    state->timed = deadline.has_value();
    if (deadline) state->stream.expires_at(*deadline);
    bool reused = may_reuse && !call.from && reuse(state->stream, port);
    if (!reused) {
      if (auto cec = co_await connect_fresh(state->stream, port, call.from))
        co_return Err(loopback_error(cec, HttpErrorKind::kConnect, "Could not connect to " + host + ": "));
    }

    auto [wec, wn] = co_await http::async_write(state->stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec && reused && wec != asio::error::operation_aborted && wec != beast::error::timeout) continue;
    if (wec) co_return Err(loopback_error(wec, HttpErrorKind::kTransfer, "Could not send to " + host + ": "));

    // The body streams for as long as the service sends it.
    state->parser.body_limit(boost::none);
    auto [rec, rn] = co_await http::async_read_header(state->stream, state->buffer, state->parser,
                                                      asio::as_tuple(asio::use_awaitable));
    if (rec && reused && closed_while_idle(rec) && !state->parser.got_some() && state->buffer.size() == 0) continue;
    if (rec) co_return Err(loopback_error(rec, HttpErrorKind::kTransfer, "No answer from " + host + ": "));
    kept_connections().note_answer(port);
    for (const auto& field : state->parser.get())
      state->headers.push_back(HttpHeader{std::string(field.name_string()), std::string(field.value())});
    if (state->parser.is_done()) state->finish();
    co_return LoopbackStream(std::move(state));
  }
}

asio::awaitable<Result<LoopbackStream, HttpError>> loopback_post(std::uint16_t port, std::string target,
                                                                 HttpHeaders headers, std::string body) {
  co_return co_await loopback_open(
      port, LoopbackCall{"POST", std::move(target), std::move(headers), std::move(body), {}, {}});
}

asio::awaitable<Result<HttpResponse, HttpError>> loopback_call(std::uint16_t port, LoopbackCall call, std::size_t cap) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + call.target;
  auto stream = co_await loopback_open(port, std::move(call));
  if (!stream) co_return Err(std::move(stream).error());
  HttpResponse answer{stream->status(), stream->headers(), {}, std::move(url)};
  for (;;) {
    auto piece = co_await stream->read();
    if (!piece) co_return Err(std::move(piece).error());
    if (!*piece) co_return answer;
    if ((*piece)->size() > cap - answer.body.size())
      co_return Err(
          HttpError{HttpErrorKind::kTooLarge, "The response body is larger than " + std::to_string(cap) + " bytes."});
    answer.body += **piece;
  }
}

asio::awaitable<Result<HttpResponse, HttpError>> loopback_send(std::uint16_t port, std::string target,
                                                               HttpHeaders headers, std::string body) {
  co_return co_await loopback_call(
      port, LoopbackCall{"POST", std::move(target), std::move(headers), std::move(body), {}, {}});
}

namespace {

// Only the status counts; a body past this is no version answer.
constexpr std::size_t kStatusBodyCap = 64 * 1024;

asio::awaitable<std::optional<unsigned>> status_of(std::uint16_t port, LoopbackCall call) {
  auto answer = co_await loopback_call(port, std::move(call), kStatusBodyCap);
  if (!answer) co_return std::nullopt;
  co_return static_cast<unsigned>(answer->status);
}

}  // namespace

asio::awaitable<std::optional<unsigned>> loopback_get_status(std::uint16_t port, std::string_view target,
                                                             std::chrono::milliseconds limit) {
  co_return co_await status_of(port, LoopbackCall{"GET", std::string(target), {}, {}, limit, std::nullopt});
}

asio::awaitable<std::optional<unsigned>> loopback_get_status_from(std::uint16_t from, std::uint16_t port,
                                                                  std::string_view target,
                                                                  std::chrono::milliseconds limit) {
  co_return co_await status_of(port, LoopbackCall{"GET", std::string(target), {}, {}, limit, from});
}

bool loopback_answered_within(std::uint16_t port, std::chrono::milliseconds span) {
  return kept_connections().answered_within(port, span);
}

void loopback_forget(std::uint16_t port) { kept_connections().forget(port); }

std::size_t loopback_kept(std::uint16_t port) { return kept_connections().count(port); }

}  // namespace tessivar::net
