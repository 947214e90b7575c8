#include "api/http/server.hpp"

#include "api/http/beast_pch.hpp"
#include "api/http/readers.hpp"
#include "api/http/router.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace tessivar::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Counts one reply in the making while it lives; end() stops counting early.
class InFlight {
 public:
  explicit InFlight(Counter counter) : counter_(std::move(counter)) { ++*counter_; }
  ~InFlight() { end(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  void end() {
    if (!counter_) return;
    --*counter_;
    counter_.reset();
  }

 private:
  Counter counter_;
};

}  // namespace

struct Server::Impl {
  explicit Impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), acceptor(strand) {}
  // The accept loop and close() both touch the acceptor; a socket object is
  // not safe to use from two threads at once, so both run on this strand.
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  // Shared with the connections, which may outlive the server in tests.
  Counter in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
};

namespace {

Method to_method(http::verb v) {
  switch (v) {
    case http::verb::get: return Method::Get;
    case http::verb::head: return Method::Head;
    case http::verb::post: return Method::Post;
    case http::verb::put: return Method::Put;
    case http::verb::delete_: return Method::Delete;
    case http::verb::options: return Method::Options;
    case http::verb::patch: return Method::Patch;
    default: return Method::Other;
  }
}

template <class Fields>
Request to_request(const http::request_header<Fields>& h) {
  Request req;
  req.method = to_method(h.method());
  req.target = std::string(h.target());
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  for (const auto& f : h) req.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  return req;
}

template <class Message>
void copy_headers(const Reply& reply, Message& res) {
  for (const auto& h : reply.headers) res.insert(h.name, h.value);
}

bool wants_continue(const Request& req) {
  const std::string* expect = req.header("expect");
  return expect != nullptr && iequals(*expect, "100-continue");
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

asio::awaitable<void> pump(beast::tcp_stream& stream, ReplyStream& body) {
  for (;;) {
    std::optional<std::string> piece = co_await body.next();
    if (!piece) {
      co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
      co_return;
    }
    if (piece->empty()) continue;  // an empty chunk would end the body
    co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), asio::use_awaitable);
  }
}

// Writes the reply; false when the connection is gone. `pending` counts the
// reply until it is written, or for a stream until its header is.
asio::awaitable<bool> write_reply(beast::tcp_stream& stream, Reply reply, bool head, bool keep_alive,
                                  InFlight& pending) {
  if (reply.stream && !head) {
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    copy_headers(reply, res);
    res.chunked(true);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    pending.end();
    if (ec) co_return false;
    try {
      co_await (pump(stream, *reply.stream) || wait_for_close(stream));
    } catch (const boost::system::system_error&) {
      // A failed write means the client left; the stream ends either way.
    }
    reply.stream.reset();
    co_return false;
  }
  // 204 and 304 carry no body and no Content-Length.
  bool bodiless = reply.status == 204 || reply.status == 304;
  if (head || bodiless) {
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    copy_headers(reply, res);
    if (!reply.stream && !bodiless) res.content_length(reply.body.size());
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

asio::awaitable<void> session(tcp::socket socket, const Router& router, Counter in_flight) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The route decides the limit once the header is known; until then the
    // parser must not refuse a Content-Length on its own default.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      co_return;
    }
    InFlight pending(in_flight);
    if (ec) {
      co_await write_reply(stream, text_reply(400, "Bad request: " + ec.message()), false, false, pending);
      co_return;
    }

    Request req = to_request(parser.get().base());
    bool head = req.method == Method::Head;
    bool keep_alive = parser.get().keep_alive();
    Router::Prepared prepared = router.prepare(req);
    Reply reply;
    bool answered = false;
    if (prepared.answer) {
      reply = std::move(*prepared.answer);
      answered = true;
      // The body was never read; only closing keeps the next request apart.
      if (!parser.is_done()) keep_alive = false;
    } else if (!parser.is_done()) {
      auto length = parser.content_length();
      if (length && *length > prepared.body_limit) {
        reply = too_large_refusal();
        answered = true;
        keep_alive = false;
      } else {
        if (wants_continue(req)) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          auto [cec, cn] = co_await http::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
          if (cec) co_return;
        }
        parser.body_limit(prepared.body_limit);
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (bec == http::error::body_limit) {
          reply = too_large_refusal();
          answered = true;
          keep_alive = false;
        } else if (bec == http::error::end_of_stream || bec == asio::error::eof ||
                   bec == asio::error::connection_reset) {
          co_return;
        } else if (bec) {
          reply = buffer_refusal(bec.message());
          answered = true;
          keep_alive = false;
        } else {
          req.body = std::move(parser.get().body());
        }
      }
      if (answered) router.finish(prepared, reply);
    }
    if (!answered && !prepared.cancel_on_disconnect) reply = co_await router.run(prepared, req);
    if (!answered && prepared.cancel_on_disconnect) {
      auto outcome = co_await (router.run(prepared, req) || watch_for_close(stream, buffer));
      if (outcome.index() == 1) co_return;  // the client left; the handler was cancelled
      reply = std::move(std::get<0>(outcome));
    }

    bool ok = co_await write_reply(stream, std::move(reply), head, keep_alive, pending);
    pending.end();
    if (!ok || !keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>, std::string> Server::bind(const asio::any_io_executor& ex, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(ex);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(ec.message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

asio::awaitable<void> Server::serve(const Router& router) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(impl_->strand, accept_loop(router, ex), asio::use_awaitable);
}

asio::awaitable<void> Server::accept_loop(const Router& router, asio::any_io_executor ex) {
  asio::steady_timer pause(impl_->strand);
  for (;;) {
    auto [ec, socket] =
        co_await impl_->acceptor.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !impl_->acceptor.is_open()) {
      // Nothing may connect once serving has ended: the system refuses.
      beast::error_code ignored;
      impl_->acceptor.close(ignored);
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn_ex = socket.get_executor();
    runtime::spawn(conn_ex, session(std::move(socket), router, impl_->in_flight), "http connection");
  }
}

bool Server::wait_for_replies(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (impl_->in_flight->load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void Server::close() {
  asio::post(impl_->strand, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
}

}  // namespace tessivar::api
