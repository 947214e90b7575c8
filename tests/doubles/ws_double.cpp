/*
 * Runs an HTTP and websocket server on one background thread, built from coroutines. The accept
 * loop starts a coroutine per connection, which does the TLS handshake if asked, answers plain
 * requests, and on an upgrade becomes a session with a read loop and a write queue. Test threads
 * never touch a session directly: they post work to the background thread, or copy recorded data
 * under the mutex. A connection's index is its place in the order of accepted upgrades.
 */
#include "doubles/ws_double.hpp"

#include "doubles/test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessivar::doubles {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace ws_double_detail {

// Operations awaited with this return their error code as the first tuple element instead of
// throwing.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Large enough for any body a test sends the double.
constexpr std::size_t kReadLimit = 64 * 1024 * 1024;

struct Record {
  ReceivedRequest handshake;
  std::vector<WsReceived> frames;
  bool ended = false;
};

struct SendText {
  std::string text;
};
struct SendBinary {
  std::string bytes;
};
struct SendPing {
  std::string payload;
};
struct SendClose {
  std::optional<std::uint16_t> code;
  std::string reason;
};
// Bytes past the websocket layer, straight onto the connection.
struct SendRaw {
  std::string bytes;
};
using Action = std::variant<SendText, SendBinary, SendPing, SendClose, SendRaw>;

// What the test thread asks of one connection; every call runs on the
// double's one thread.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void push(Action action) = 0;
  virtual void drop() = 0;
  virtual void reset() = 0;
  virtual void stop_reading() = 0;
};

}  // namespace ws_double_detail

// mu guards the members from records to decline, which the test's threads and the double's thread
// share. The constructor sets cert, tls, port and listening before the thread starts, so they are
// read without it. records and sessions grow together, so one index fits both.
struct WsDouble::Impl {
  mutable std::mutex mu;
  std::vector<std::shared_ptr<ws_double_detail::Record>> records;
  // Weak, so a session goes away when its coroutines finish, while its record stays readable.
  std::vector<std::weak_ptr<ws_double_detail::SessionBase>> sessions;
  std::vector<ReceivedRequest> http;
  std::vector<std::string> greeting;
  WsDouble::IndexedResponder responder;
  std::optional<unsigned> decline;  // the status upgrades get instead

  std::optional<TlsIdentity> cert;
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;
  bool listening = false;

  // Last but the acceptor: destroyed first, with the connections' frames,
  // while what they record into is still there.
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  void record(const std::shared_ptr<ws_double_detail::Record>& r, WsReceived frame) {
    std::lock_guard lock(mu);
    r->frames.push_back(std::move(frame));
  }
  void mark_ended(const std::shared_ptr<ws_double_detail::Record>& r) {
    std::lock_guard lock(mu);
    r->ended = true;
  }
  // Null for an index not yet reached and for a connection that is gone; on_session() then does
  // nothing.
  std::shared_ptr<ws_double_detail::SessionBase> session(std::size_t index) {
    std::lock_guard lock(mu);
    return index < sessions.size() ? sessions[index].lock() : nullptr;
  }
  // Returns before f has run. Work posted from inside a responder waits until the read loop
  // suspends again.
  template <class F>
  void on_session(std::size_t index, F f) {
    asio::post(io, [this, index, f = std::move(f)]() mutable {
      if (auto s = session(index)) f(*s);
    });
  }
};

namespace ws_double_detail {

WsReceived received_of(WsReceived::Kind kind, std::string data) {
  WsReceived r;
  r.kind = kind;
  r.size = data.size();
  // Binary frames keep their size only.
  if (kind != WsReceived::Kind::kBinary) r.data = std::move(data);
  return r;
}

// One type for plain and TLS streams. queue, writing and stopped belong to the double's thread and
// need no lock. The session lives as long as a coroutine holds a pointer to it.
template <class Next>
struct Session final : SessionBase, std::enable_shared_from_this<Session<Next>> {
  Session(Next stream, WsDouble::Impl& impl, std::shared_ptr<Record> record)
      : ws(std::move(stream)), impl(impl), record(std::move(record)), park(impl.io) {}

  void push(Action action) override {
    // At most one write loop runs per session. If a responder returns three texts, the first push
    // starts the loop and the other two just join the queue, which keeps their order. writing is
    // set before the loop starts, so that a push made before its first step does not start a
    // second one.
    queue.push_back(std::move(action));
    if (writing) return;
    writing = true;
    asio::co_spawn(impl.io, write_loop(this->shared_from_this()), asio::detached);
  }
  void drop() override {
    error_code ignored;
    // Acts on the TCP socket beneath any TLS, so the peer sees the connection end without a
    // websocket close frame.
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }
  void reset() override {
    // A zero linger turns the close into a reset.
    error_code ignored;
    // Has to come before the close. There is no shutdown first, as in drop(), because that would
    // end the connection in the orderly way.
    beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::linger(true, 0), ignored);
    beast::get_lowest_layer(ws).close();
  }
  void stop_reading() override {
    // Set before the cancel, so the read loop can tell the aborted read from a lost connection.
    // The cancel also aborts a write in flight.
    stopped = true;
    beast::get_lowest_layer(ws).cancel();
  }
  // Static with a shared pointer as its argument, so the coroutine itself keeps the session alive
  // until the queue is done.
  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    while (!self->queue.empty()) {
      // Moved into the coroutine's frame, where the bytes stay valid for the whole write whatever
      // happens to the queue meanwhile.
      Action action = std::move(self->queue.front());
      self->queue.pop_front();
      auto& ws = self->ws;
      error_code ec;
      if (auto* t = std::get_if<SendText>(&action)) {
        ws.text(true);
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(t->text), kAsTuple);
      } else if (auto* b = std::get_if<SendBinary>(&action)) {
        ws.binary(true);
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(b->bytes), kAsTuple);
      } else if (auto* p = std::get_if<SendPing>(&action)) {
        websocket::ping_data payload;
        // Control frames carry at most 125 bytes, so a close reason, after its two-byte code, has
        // room for 123.
        payload.assign(p->payload.data(), p->payload.size());
        std::tie(ec) = co_await ws.async_ping(payload, kAsTuple);
      } else if (auto* c = std::get_if<SendClose>(&action)) {
        websocket::close_reason reason;
        // Without a code the close frame goes out empty, and the reason text is not used.
        if (c->code) {
          reason.code = *c->code;
          reason.reason.assign(c->reason.data(), c->reason.size());
        }
        std::tie(ec) = co_await ws.async_close(reason, kAsTuple);
      } else if (auto* r = std::get_if<SendRaw>(&action)) {
        // In the queue like every other write: the stream allows one write at
        // a time, and a write whose completion has not run yet still counts.
        std::tie(ec, std::ignore) = co_await asio::async_write(ws.next_layer(), asio::buffer(r->bytes), kAsTuple);
      }
      // After a failed write the rest of the queue is given up, including what was pushed during
      // that write.
      if (ec) self->queue.clear();
    }
    // Nothing suspends between finding the queue empty and this line, so no push can slip in
    // between and be left unsent.
    self->writing = false;
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      if (stopped) {
        // The timer never expires. Waiting on it keeps the session and its socket open but unread,
        // and the connection is not marked ended.
        park.expires_at(asio::steady_timer::time_point::max());
        co_await park.async_wait(kAsTuple);
        co_return;
      }
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kAsTuple);
      (void)n;
      if (ec) {
        // The error came from stop_reading(); the next round parks.
        if (stopped) continue;
        // Only a close frame leaves a close entry. A connection that just breaks is marked ended
        // without one.
        if (ec == websocket::error::closed) {
          WsReceived close =
              received_of(WsReceived::Kind::kClose, std::string(ws.reason().reason.data(), ws.reason().reason.size()));
          if (ws.reason().code != websocket::close_code::none)
            close.close_code = static_cast<std::uint16_t>(ws.reason().code);
          impl.record(record, std::move(close));
        }
        // Comes after the close is recorded, so a test that sees ended() also finds the close in
        // received().
        impl.mark_ended(record);
        co_return;
      }
      std::string data = beast::buffers_to_string(buffer.data());
      const bool text = ws.got_text();
      // Recorded before the responder runs, so a test that has the reply can already find the
      // message.
      impl.record(record, received_of(text ? WsReceived::Kind::kText : WsReceived::Kind::kBinary, data));
      if (!text) continue;
      WsDouble::IndexedResponder responder;
      {
        std::lock_guard lock(impl.mu);
        // Copied and then called without the lock: a responder that calls received() or texts()
        // would otherwise block on the mutex its own thread holds.
        responder = impl.responder;
      }
      if (!responder) continue;
      for (std::string& reply : responder(index, data)) push(SendText{std::move(reply)});
    }
  }

  websocket::stream<Next> ws;
  WsDouble::Impl& impl;
  std::shared_ptr<Record> record;
  std::size_t index = 0;
  asio::steady_timer park;
  std::deque<Action> queue;
  bool writing = false;
  bool stopped = false;
};

template <class Next>
asio::awaitable<void> run_websocket(WsDouble::Impl& impl, Next stream, http::request<http::string_body> req) {
  auto record = std::make_shared<Record>();
  record->handshake.method = std::string(req.method_string());
  record->handshake.target = std::string(req.target());
  for (const auto& field : req) record->handshake.headers.emplace_back(field.name_string(), field.value());
  auto session = std::make_shared<Session<Next>>(std::move(stream), impl, record);
  auto& ws = session->ws;
  ws.read_message_max(kReadLimit);
  // Sends each message as a single frame, whatever its size.
  ws.auto_fragment(false);
  // Runs during reads, so nothing is recorded here once reading has stopped. It captures the
  // record and not the session, which owns the stream and so this callback; that would be a cycle.
  ws.control_callback([&impl, record](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;  // the read reports it
    impl.record(record,
                received_of(kind == websocket::frame_type::ping ? WsReceived::Kind::kPing : WsReceived::Kind::kPong,
                            std::string(payload)));
  });
  auto [ec] = co_await ws.async_accept(req, kAsTuple);
  // An upgrade that fails here gets no record and uses up no index.
  if (ec) co_return;
  std::vector<std::string> greeting;
  {
    std::lock_guard lock(impl.mu);
    // The size before the push is the new index, 0 for the first connection. The client may see
    // the upgrade succeed slightly before this runs, which is why tests have wait_connections().
    session->index = impl.records.size();
    impl.records.push_back(record);
    impl.sessions.push_back(session);
    greeting = impl.greeting;
  }
  // Queued before the first read, so the greeting precedes any reply.
  for (std::string& text : greeting) session->push(SendText{std::move(text)});
  co_await session->read_loop();
}

template <class Next>
asio::awaitable<void> serve_http(WsDouble::Impl& impl, Next stream) {
  // Outlives the loop's rounds, because a read may take in bytes of the next request on the same
  // connection.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kReadLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
    (void)n;
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    std::optional<unsigned> decline;
    {
      std::lock_guard lock(impl.mu);
      decline = impl.decline;
    }
    const bool upgrade = websocket::is_upgrade(req);
    if (upgrade && !decline) {
      // The stream is moved away here, so this loop cannot go on afterwards.
      co_await run_websocket(impl, std::move(stream), std::move(req));
      co_return;
    }
    ReceivedRequest received;
    received.method = std::string(req.method_string());
    received.target = std::string(req.target());
    for (const auto& field : req) received.headers.emplace_back(field.name_string(), field.value());
    received.body = req.body();
    received.body_size = req.body().size();
    {
      std::lock_guard lock(impl.mu);
      impl.http.push_back(std::move(received));
    }
    // decline is set whenever upgrade is true here, since the branch above took the other case.
    // With 503 set, an upgrade gets 503 while a plain request still gets 200.
    http::response<http::string_body> res{upgrade ? static_cast<http::status>(*decline) : http::status::ok,
                                          req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = "{}";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, res, kAsTuple);
    (void)written;
    if (write_error || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve_connection(WsDouble::Impl& impl, tcp::socket socket) {
  beast::tcp_stream tcp_stream(std::move(socket));
  // The TLS choice is made once per connection; both kinds then share the same HTTP code.
  if (!impl.tls) {
    co_await serve_http(impl, std::move(tcp_stream));
    co_return;
  }
  asio::ssl::stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *impl.tls);
  auto [ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
  if (ec) co_return;
  co_await serve_http(impl, std::move(tls_stream));
}

asio::awaitable<void> accept_loop(WsDouble::Impl& impl) {
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor->async_accept(kAsTuple);
    if (ec) co_return;
    asio::co_spawn(impl.io, serve_connection(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace ws_double_detail

WsDouble::WsDouble(std::optional<std::vector<std::string>> tls_names, std::vector<std::string> tls_ips)
    : impl_(std::make_shared<Impl>()) {
  if (tls_names) {
    impl_->cert = shared_server_cert(*tls_names, tls_ips);
    // Returning early leaves listening false and starts no thread, so ok() is false.
    if (!impl_->cert) return;
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->cert->cert.string());
    impl_->tls->use_private_key_file(impl_->cert->key.string(), asio::ssl::context::pem);
  }
  error_code ec;
  impl_->acceptor.emplace(impl_->io);
  // Port 0 lets the system pick a free port, which is read back below.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor->open(at.protocol(), ec);
  if (!ec) impl_->acceptor->bind(at, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return;
  impl_->port = impl_->acceptor->local_endpoint().port();
  impl_->listening = true;
  // Started before the thread, because run() returns as soon as the context has no work; the
  // pending accept keeps it going.
  asio::co_spawn(impl_->io, ws_double_detail::accept_loop(*impl_), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WsDouble::~WsDouble() {
  // Stops without finishing open connections. The join must come before the members go, as the
  // thread uses them through a plain pointer; no thread exists if the constructor gave up.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool WsDouble::ok() const { return impl_->listening; }
std::uint16_t WsDouble::port() const { return impl_->port; }
std::string WsDouble::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void WsDouble::set_greeting(std::vector<std::string> texts) {
  std::lock_guard lock(impl_->mu);
  // Read once per upgrade, so connections already open do not get the new greeting.
  impl_->greeting = std::move(texts);
}
void WsDouble::decline_upgrades(std::optional<unsigned> status) {
  std::lock_guard lock(impl_->mu);
  impl_->decline = status;
}
void WsDouble::set_responder(Responder responder) {
  set_indexed_responder([responder = std::move(responder)](std::size_t, const std::string& text) {
    // An empty responder is still wrapped, and answers with no texts.
    return responder ? responder(text) : std::vector<std::string>{};
  });
}
void WsDouble::set_indexed_responder(IndexedResponder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

std::size_t WsDouble::connections() const {
  std::lock_guard lock(impl_->mu);
  // Counts ended connections too, so the number never falls.
  return impl_->records.size();
}

bool WsDouble::wait_connections(std::size_t count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is tested before the clock, so a limit of 0 still succeeds when enough connections
  // are there.
  while (connections() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ReceivedRequest WsDouble::handshake(std::size_t index) const {
  std::lock_guard lock(impl_->mu);
  return index < impl_->records.size() ? impl_->records[index]->handshake : ReceivedRequest{};
}

std::vector<WsReceived> WsDouble::received(std::size_t index) const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, as the double's thread may append at any moment; an unknown index gives an
  // empty list.
  return index < impl_->records.size() ? impl_->records[index]->frames : std::vector<WsReceived>{};
}

std::vector<std::string> WsDouble::texts(std::size_t index) const {
  std::vector<std::string> out;
  for (const WsReceived& r : received(index)) {
    if (r.kind == WsReceived::Kind::kText) out.push_back(r.data);
  }
  return out;
}

bool WsDouble::ended(std::size_t index) const {
  std::lock_guard lock(impl_->mu);
  return index < impl_->records.size() && impl_->records[index]->ended;
}

std::vector<ReceivedRequest> WsDouble::http_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->http;
}

void WsDouble::send_text(std::size_t index, std::string text) {
  impl_->on_session(index, [text = std::move(text)](ws_double_detail::SessionBase& s) mutable {
    s.push(ws_double_detail::SendText{std::move(text)});
  });
}
void WsDouble::send_binary(std::size_t index, std::string bytes) {
  impl_->on_session(index, [bytes = std::move(bytes)](ws_double_detail::SessionBase& s) mutable {
    s.push(ws_double_detail::SendBinary{std::move(bytes)});
  });
}
void WsDouble::ping(std::size_t index, std::string payload) {
  impl_->on_session(index, [payload = std::move(payload)](ws_double_detail::SessionBase& s) mutable {
    s.push(ws_double_detail::SendPing{std::move(payload)});
  });
}
void WsDouble::close(std::size_t index, std::optional<std::uint16_t> code, std::string reason) {
  impl_->on_session(index, [code, reason = std::move(reason)](ws_double_detail::SessionBase& s) mutable {
    // Queued behind the texts already pushed, unlike drop() and reset(), which act ahead of the
    // queue.
    s.push(ws_double_detail::SendClose{code, std::move(reason)});
  });
}
void WsDouble::drop(std::size_t index) {
  impl_->on_session(index, [](ws_double_detail::SessionBase& s) { s.drop(); });
}
void WsDouble::reset(std::size_t index) {
  impl_->on_session(index, [](ws_double_detail::SessionBase& s) { s.reset(); });
}
void WsDouble::stop_reading(std::size_t index) {
  impl_->on_session(index, [](ws_double_detail::SessionBase& s) { s.stop_reading(); });
}
void WsDouble::send_raw(std::size_t index, std::string bytes) {
  impl_->on_session(index, [bytes = std::move(bytes)](ws_double_detail::SessionBase& s) mutable {
    // On a TLS connection the bytes are still encrypted; only the websocket framing is bypassed.
    s.push(ws_double_detail::SendRaw{std::move(bytes)});
  });
}

std::string WsDouble::text_frame(std::string_view payload) {
  // 0x81 marks a final text frame, and the next byte is the length with no mask bit, as a server
  // sends it: "hi" becomes 81 02 68 69. The payload may have at most 125 bytes, since 126 and 127
  // announce a longer length field.
  std::string frame = {'\x81', static_cast<char>(payload.size() & 0x7f)};
  frame += payload;
  return frame;
}

}  // namespace tessivar::doubles
