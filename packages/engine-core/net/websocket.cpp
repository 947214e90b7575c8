#include "net/websocket.hpp"

#include "json/value.hpp"
#include "net/guard.hpp"
#include "net/url.hpp"
#include "runtime/hop.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tessivar::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace ws_detail {

// Events the reader may run ahead of its consumer; past that it stops
// reading, so a slow consumer slows the peer instead of filling memory.
constexpr std::size_t kWsEventsAhead = 8;
// Control frame payloads are at most 125 bytes, a close reason 123.
constexpr std::size_t kControlPayloadMax = 125;
constexpr std::size_t kCloseReasonMax = 123;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Beast's unlimited policy under a type of ours, so that the teardown below
// is the one argument-dependent lookup finds for our streams.
class WsRatePolicy {
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t) const noexcept {}
  void on_timer() const noexcept {}
};

using WsTcp = beast::basic_stream<asio::ip::tcp, asio::any_io_executor, WsRatePolicy>;

void end_now(WsTcp& tcp) {
  error_code ignored;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp.socket().close(ignored);
}

// The end of the TCP connection once the close frames went out, or once the
// library answered a bad frame with its close frame. Beast's own waits for
// the peer to end it first, and a peer that went silent never does: a
// failed read would be told only then, and every write waits behind it.
template <class Handler>
void async_teardown(beast::role_type, WsTcp& tcp, Handler&& handler) {
  end_now(tcp);
  asio::post(tcp.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

// The same over TLS: no close_notify, whose answer would be one more wait.
template <class Handler>
void async_teardown(beast::role_type, ssl::stream<WsTcp>& tls, Handler&& handler) {
  end_now(tls.next_layer());
  asio::post(tls.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

}  // namespace ws_detail

struct WsCore {
  explicit WsCore(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), events(strand, ws_detail::kWsEventsAhead) {}
  virtual ~WsCore() = default;

  // On the strand: the frame written, or the library's description of the
  // failure (an optional: a hop's result must have a default).
  virtual asio::awaitable<std::optional<std::string>> write(WsFrame frame) = 0;
  // On the strand: every operation ends, the socket is closed.
  virtual void teardown() = 0;

  // Both halves' work runs here: Beast allows one read and one write at a
  // time on a stream, and never from two threads at once.
  asio::strand<asio::any_io_executor> strand;
  asio::experimental::concurrent_channel<void(error_code, WsEvent)> events;
  std::atomic<std::uint64_t> heard{0};
  std::optional<ssl::context> tls;  // before the stream that uses it
};

namespace ws_detail {

template <class Next>
struct WsCoreOf final : WsCore {
  static constexpr bool kTls = !std::is_same_v<Next, WsTcp>;

  explicit WsCoreOf(const asio::any_io_executor& ex) : WsCore(ex), resolver(strand), ws(make_stream()) {}

  websocket::stream<Next> make_stream() {
    if constexpr (kTls) {
      tls.emplace(ssl::context::tls_client);
      tls->set_default_verify_paths();
      return websocket::stream<Next>(strand, *tls);
    } else {
      return websocket::stream<Next>(strand);
    }
  }

  asio::awaitable<std::optional<std::string>> write(WsFrame frame) override;
  void teardown() override {
    resolver.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  asio::ip::tcp::resolver resolver;
  websocket::stream<Next> ws;
  bool connecting = true;
  bool timed_out = false;
};

std::string describe(const error_code& ec) { return ec.message(); }

template <class Next>
asio::awaitable<std::optional<std::string>> WsCoreOf<Next>::write(WsFrame frame) {
  error_code ec;
  switch (frame.kind) {
    case WsFrame::Kind::kText:
    case WsFrame::Kind::kBinary: {
      ws.text(frame.kind == WsFrame::Kind::kText);
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(frame.data), kTuple);
      break;
    }
    case WsFrame::Kind::kPing:
    case WsFrame::Kind::kPong: {
      websocket::ping_data payload;
      payload.assign(frame.data.data(), std::min(frame.data.size(), kControlPayloadMax));
      if (frame.kind == WsFrame::Kind::kPing) {
        std::tie(ec) = co_await ws.async_ping(payload, kTuple);
      } else {
        std::tie(ec) = co_await ws.async_pong(payload, kTuple);
      }
      break;
    }
    case WsFrame::Kind::kClose: {
      websocket::close_reason reason;
      if (frame.close_code) {
        reason.code = *frame.close_code;
        reason.reason.assign(frame.data.data(), std::min(frame.data.size(), kCloseReasonMax));
      }
      std::tie(ec) = co_await ws.async_close(reason, kTuple);
      break;
    }
  }
  if (ec) co_return describe(ec);
  co_return std::nullopt;
}

WsEvent ending_of(const error_code& ec, const websocket::close_reason& reason) {
  WsEvent e;
  if (ec == websocket::error::closed) {
    e.kind = WsEvent::Kind::kClosed;
    e.data = std::string(reason.reason.data(), reason.reason.size());
    if (reason.code != websocket::close_code::none) e.close_code = static_cast<std::uint16_t>(reason.code);
    return e;
  }
  // A TLS peer that drops the TCP connection without close_notify ends
  // the stream just the same.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    e.kind = WsEvent::Kind::kEnded;
    return e;
  }
  e.kind = WsEvent::Kind::kFailed;
  e.data = describe(ec);
  return e;
}

// The one reader: a Beast read cancelled part-way cannot be resumed, so
// the consumer waits on the channel, never on the socket.
template <class Core>
asio::awaitable<void> read_loop(std::shared_ptr<Core> core) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await core->ws.async_read(buffer, kTuple);
    (void)n;
    WsEvent event;
    if (ec) {
      event = ending_of(ec, core->ws.reason());
    } else {
      ++core->heard;
      event.kind = core->ws.got_text() ? WsEvent::Kind::kText : WsEvent::Kind::kBinary;
      event.data = beast::buffers_to_string(buffer.data());
    }
    auto [sent] = co_await core->events.async_send(error_code{}, std::move(event), kTuple);
    if (ec || sent) co_return;
  }
}

// The certificate check's own reason, which the handshake's error leaves out.
template <class Next>
std::string tls_failure(websocket::stream<Next>& ws, const error_code& ec) {
  long verdict = SSL_get_verify_result(ws.next_layer().native_handle());
  if (verdict == X509_V_OK) return describe(ec);
  return describe(ec) + ": " + X509_verify_cert_error_string(verdict);
}

// A failed upgrade as the person reads it: the library's own sentence ("The
// WebSocket handshake was declined by the remote peer") names neither the
// service nor what it answered.
std::string upgrade_failure(const error_code& ec, const websocket::response_type& answer, std::string_view service) {
  if (ec == websocket::error::upgrade_declined) {
    return std::string(service) + " turned the connection down (HTTP " + std::to_string(answer.result_int()) + ").";
  }
  return std::string(service) + " did not open the connection.";
}

template <class Next>
asio::awaitable<std::optional<std::string>> open_steps(std::shared_ptr<WsCoreOf<Next>> core, const Url& url,
                                                       const WsConnectOptions& options) {
  auto& ws = core->ws;
  const std::string host = url.bare_host();
  auto [resolve_error, endpoints] =
      co_await core->resolver.async_resolve(host, std::to_string(url.port_or_default().value_or(0)), kTuple);
  if (resolve_error) co_return describe(resolve_error);
  auto [connect_error, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
  (void)endpoint;
  if (connect_error) co_return describe(connect_error);

  if constexpr (WsCoreOf<Next>::kTls) {
    SSL* handle = ws.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    if (url.host_kind() == HostKind::kDomain) {
      SSL_set_tlsext_host_name(handle, host.c_str());
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    }
    ws.next_layer().set_verify_mode(ssl::verify_peer);
    auto [tls_error] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (tls_error) co_return tls_failure(ws, tls_error);
  }

  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
  ws.read_message_max(options.message_limit);
  // One frame per message: the peer never has to join fragments.
  ws.auto_fragment(false);
  ws.control_callback([heard = &core->heard](websocket::frame_type, beast::string_view) { ++*heard; });
  std::string host_header = url.host();
  if (url.port()) host_header += ":" + std::to_string(*url.port());
  std::string target = url.path();
  if (url.query()) target += "?" + *url.query();
  websocket::response_type answer;
  auto [handshake_error] = co_await ws.async_handshake(answer, host_header, target, kTuple);
  if (handshake_error) co_return upgrade_failure(handshake_error, answer, options.service);
  // Set once open, where the connect limit no longer holds: it bounds a
  // close of ours that waits for the peer's close frame.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kWsCloseLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  co_return std::nullopt;
}

template <class Next>
asio::awaitable<std::optional<Failure>> open_on_strand(std::shared_ptr<WsCoreOf<Next>> core, Url url,
                                                       WsConnectOptions options) {
  asio::steady_timer limit(core->strand);
  if (options.limit) {
    limit.expires_after(*options.limit);
    limit.async_wait([core](const error_code& ec) {
      if (ec || !core->connecting) return;
      core->timed_out = true;
      core->teardown();
    });
  }
  auto failure = co_await open_steps(core, url, options);
  core->connecting = false;
  limit.cancel();
  if (core->timed_out) {
    co_return Failure{FailureKind::unavailable, std::string(kWsTimedOut), describe(asio::error::timed_out)};
  }
  if (failure) co_return Failure{FailureKind::unavailable, std::string(kWsFailed), std::move(*failure)};
  co_return std::nullopt;
}

template <class Next>
asio::awaitable<Result<WsConnection, Failure>> connect_with(Url url, WsConnectOptions options) {
  auto core = std::make_shared<WsCoreOf<Next>>(co_await asio::this_coro::executor);
  auto failure = co_await runtime::run_on(core->strand, open_on_strand(core, std::move(url), options));
  if (failure) {
    asio::post(core->strand, [core] { core->teardown(); });
    co_return Err(std::move(*failure));
  }
  runtime::spawn(core->strand, read_loop(core), "websocket reader");
  co_return WsConnection{WsReader(core), WsWriter(core)};
}

}  // namespace ws_detail

WsReader::WsReader(std::shared_ptr<WsCore> core) : core_(std::move(core)) {}
WsReader::WsReader(WsReader&&) noexcept = default;
WsReader& WsReader::operator=(WsReader&& other) noexcept {
  if (this == &other) return *this;
  shut_down();
  core_ = std::move(other.core_);
  ending_ = std::move(other.ending_);
  return *this;
}
WsReader::~WsReader() { shut_down(); }

void WsReader::shut_down() {
  if (!core_) return;
  asio::post(core_->strand, [core = std::move(core_)] {
    core->teardown();
    core->events.close();
  });
}

asio::awaitable<WsEvent> WsReader::next() {
  if (ending_) co_return *ending_;
  auto [ec, event] = co_await core_->events.async_receive(ws_detail::kTuple);
  if (ec) throw boost::system::system_error(ec);
  if (event.ending()) ending_ = event;
  co_return event;
}

std::uint64_t WsReader::heard() const { return core_->heard.load(); }

WsWriter::WsWriter(std::shared_ptr<WsCore> core) : core_(std::move(core)) {}

asio::awaitable<Status<std::string>> WsWriter::send(WsFrame frame) {
  auto failure = co_await runtime::run_on(core_->strand, core_->write(std::move(frame)));
  if (failure) co_return Err(std::move(*failure));
  co_return Ok{};
}

WsFrame text_message(const nlohmann::json& value) {
  WsFrame frame;
  json::append_compact(frame.data, value);
  return frame;
}

std::string ws_address(std::string_view backend_url, std::string_view path) {
  std::string url(backend_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto replace_all = [&url](std::string_view from, std::string_view to) {
    for (std::size_t at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size()))
      url.replace(at, from.size(), to);
  };
  replace_all("https://", "wss://");
  replace_all("http://", "ws://");
  url += path;
  return url;
}

asio::awaitable<Result<WsConnection, Failure>> ws_connect(std::string url, WsConnectOptions options) {
  auto refused = [](std::string message) {
    return Err(Failure{FailureKind::invalid, std::string(kWsFailed), std::move(message)});
  };
  auto parsed = Url::parse(url);
  if (!parsed) co_return refused("invalid address (" + std::string(url_error_text(parsed.error())) + ")");
  if (parsed->scheme() == "wss")
    co_return co_await ws_detail::connect_with<ssl::stream<ws_detail::WsTcp>>(*parsed, options);
  if (parsed->scheme() != "ws") co_return refused("not a websocket address (ws:// or wss://)");
  // The first frames carry an access token: in the clear only on this machine.
  if (!net_guard::is_loopback(parsed->host()))
    co_return refused("a plain ws:// address is allowed only to this computer; use wss://");
  co_return co_await ws_detail::connect_with<ws_detail::WsTcp>(*parsed, options);
}

}  // namespace tessivar::net
