#include "api/http/server.hpp"

#include "api/http/beast_pch.hpp"
#include "api/http/raw_body.hpp"
#include "api/http/readers.hpp"
#include "api/http/reply_writer.hpp"
#include "api/http/router.hpp"
#include "files/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessivar::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// One place among the connections that have not passed the guard: how old
// it is and how to reach the connection to close it.
struct Place {
  std::uint64_t age = 0;  // order of acceptance; 0 while the place is free
  bool closing = false;   // the accept loop has asked it to close
  // Found busy when asked to close: its client's bytes were there to read.
  // Left alone unless they turn out not to be a whole head.
  bool spared = false;
  asio::any_io_executor strand;
  // Set on the connection's strand, under the lock; used there.
  ConnectionStream* stream = nullptr;
};

// What the connections share with the server; they may outlive it in tests.
struct Shared {
  explicit Shared(ServerLimits l) : limits(l), places(l.unguarded_cap) {
    free.reserve(places.size());
    for (std::size_t i = places.size(); i-- != 0;) free.push_back(i);
  }
  const ServerLimits limits;
  // Replies in the making.
  std::atomic<std::uint64_t> in_flight{0};
  // Open connections that have not passed the guard, and the wake-up of an
  // accept loop that waits at their cap.
  std::atomic<std::size_t> unguarded{0};
  runtime::Notify room;
  // Their places, one per connection under the cap, made at the start, so
  // taking one allocates nothing. Taken at accept and given back once, under
  // the lock; the count above changes with them.
  std::mutex places_mu;
  std::vector<Place> places;
  std::vector<std::size_t> free;
  std::uint64_t accepted = 0;
};

// The accept loop's pause when descriptors run out: it doubles on each
// failure in a row up to the most, so a lasting shortage costs one try every
// two seconds, and the connections already open go on being served.
constexpr std::chrono::milliseconds kAcceptPauseFirst{50};
constexpr std::chrono::milliseconds kAcceptPauseMost{2000};

// Room for a whole usual request head in the first read of one.
constexpr std::size_t kFirstRead = 4096;
// Each read of what is dropped after an early reply.
constexpr std::size_t kLingerRead = 65536;

// Under the places' lock, on the connection's strand, once it watches: true
// when the connection asked to close waits for its client with nothing to
// read, so it closes; otherwise it is spared.
bool answer_close(Place& place) {
  beast::error_code ec;
  if (place.stream->socket().available(ec) == 0) return true;
  place.spared = true;
  place.closing = false;
  return false;
}

// One connection's place among those that have not passed the guard, taken
// by the accept loop before the connection starts so the count never lags
// behind the accepts. Passing the guard or closing gives the place back and
// wakes an accept loop that waits at the cap.
class Unguarded {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Only while the count is under the cap, so a place is free.
  Unguarded(std::shared_ptr<Shared> shared, asio::any_io_executor strand) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->places_mu);
    index_ = shared_->free.back();
    shared_->free.pop_back();
    Place& place = shared_->places[index_];
    place.age = ++shared_->accepted;
    place.strand = std::move(strand);
    ++shared_->unguarded;
  }
  ~Unguarded() { pass(); }
  Unguarded(Unguarded&& other) noexcept
      : shared_(std::move(other.shared_)), index_(std::exchange(other.index_, kNone)) {}
  Unguarded(const Unguarded&) = delete;
  Unguarded& operator=(const Unguarded&) = delete;
  Unguarded& operator=(Unguarded&&) = delete;

  Shared& shared() const { return *shared_; }
  bool passed() const { return index_ == kNone; }
  // Lets the accept loop close the connection at the cap; on its strand,
  // before its first wait. An ask that came before the connection started is
  // answered here.
  void watch(ConnectionStream& stream) {
    if (index_ == kNone) return;
    bool idle = false;
    {
      std::lock_guard lock(shared_->places_mu);
      Place& place = shared_->places[index_];
      place.stream = &stream;
      if (!place.closing) return;
      idle = answer_close(place);
    }
    if (idle) {
      stream.close();  // its first read fails, and the place is given back
      return;
    }
    shared_->room.notify_one();
  }
  // Before the connection waits for more of its client's bytes than came:
  // from here it may be closed at the cap again, and an accept loop waiting
  // there may choose it.
  void wait_for_client() {
    if (index_ == kNone) return;
    bool was_spared = false;
    {
      std::lock_guard lock(shared_->places_mu);
      was_spared = std::exchange(shared_->places[index_].spared, false);
    }
    if (was_spared) shared_->room.notify_one();
  }
  void pass() {
    if (index_ == kNone) return;
    std::size_t before = 0;
    {
      std::lock_guard lock(shared_->places_mu);
      shared_->places[index_] = Place{};
      shared_->free.push_back(index_);
      before = shared_->unguarded.fetch_sub(1);
    }
    index_ = kNone;
    if (before >= shared_->limits.unguarded_cap) shared_->room.notify_one();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t index_ = kNone;
};

// On the accept loop at the cap: asks the oldest connection that has not
// passed the guard to close, unless one is closing already. An idle socket
// must not keep a real client waiting for the head limit. The close runs on
// the connection's strand, where its socket may be touched; the place is
// looked up again there, as it may have been given back (and taken anew)
// meanwhile; one that has not started answers when it does. A connection
// whose client's bytes wait to be read is spared: it is no idle socket, and
// a burst of connections accepted faster than their threads read them must
// not lose its first ones.
void close_oldest(const std::shared_ptr<Shared>& shared) {
  std::size_t oldest = Unguarded::kNone;
  std::uint64_t age = 0;
  asio::any_io_executor strand;
  {
    std::lock_guard lock(shared->places_mu);
    for (std::size_t i = 0; i < shared->places.size(); ++i) {
      const Place& p = shared->places[i];
      if (p.age == 0 || p.spared) continue;
      if (p.closing) return;
      if (oldest == Unguarded::kNone || p.age < age) {
        oldest = i;
        age = p.age;
      }
    }
    if (oldest == Unguarded::kNone) return;
    shared->places[oldest].closing = true;
    strand = shared->places[oldest].strand;
  }
  asio::post(strand, [shared, oldest, age] {
    ConnectionStream* stream = nullptr;
    {
      std::lock_guard lock(shared->places_mu);
      Place& p = shared->places[oldest];
      if (p.age != age) return;  // it passed or closed; that made room
      // Answered already, at the connection's start (Unguarded::watch).
      if (!p.closing) return;
      if (p.stream == nullptr) return;  // not started: its start answers
      if (answer_close(p)) stream = p.stream;
    }
    // Busy: leave it be, and let the accept loop choose again.
    if (stream == nullptr) {
      shared->room.notify_one();
      return;
    }
    // Its pending read or write ends, and the connection with it. Cancelled
    // rather than closed: a read that took the client's bytes just before
    // (its completion not yet run) still completes with them.
    stream->cancel();
  });
}

}  // namespace

struct Server::Impl {
  Impl(const asio::io_context::executor_type& ex, std::vector<asio::io_context::executor_type> threads,
       ServerLimits limits)
      : threads(std::move(threads)),
        strand(asio::make_strand(asio::any_io_executor(ex))),
        acceptor(strand),
        pause(strand),
        shared(std::make_shared<Shared>(limits)) {}
  asio::awaitable<void> accept_loop(std::shared_ptr<const Router> router);
  asio::awaitable<bool> make_room();
  // Nothing may connect once serving has ended: the system refuses.
  void stop_listening() {
    beast::error_code ignored;
    acceptor.close(ignored);
  }

  // The next connection's I/O thread, taken in turn (on the strand).
  asio::io_context::executor_type next_thread() { return threads[next++ % threads.size()]; }

  // Connections get strands of their own on these executors, never on the
  // one serve() runs on, which may be a strand itself.
  const std::vector<asio::io_context::executor_type> threads;
  std::size_t next = 0;
  // The accept loop and close() both touch the acceptor; a socket object is
  // not safe to use from two threads at once, so both run on this strand.
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  std::shared_ptr<Shared> shared;
  // Whether the cap was logged in the current burst (on the strand).
  bool cap_logged = false;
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

// Makes `req` the request of this head. The connection keeps one Request
// for all its requests, so the strings and the header list keep their
// storage and a usual request allocates none of them; every member is set
// anew, so nothing of the one before remains.
template <class Fields>
void fill_request(Request& req, const http::request_header<Fields>& h) {
  req.method = to_method(h.method());
  req.target.assign(h.target());
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  req.path.assign(target.substr(0, q));
  req.query.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  std::size_t n = 0;
  for (const auto& f : h) {
    if (n == req.headers.size()) req.headers.emplace_back();
    req.headers[n].name.assign(f.name_string());
    req.headers[n].value.assign(f.value());
    ++n;
  }
  req.headers.resize(n);
  req.body.clear();
  req.body_source = nullptr;
  req.caller.reset();
  req.params.clear();
}

// Expected ends of a connection while a request is read: the client left,
// or a time limit cut it off (the stream has closed the socket then).
bool client_gone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout;
}

// Waits up to `silence` for the first bytes of the next request, so the head
// limit counts from them; false when the client closed or stayed silent.
asio::awaitable<bool> first_bytes(ConnectionStream& stream, beast::flat_buffer& buffer,
                                  std::chrono::milliseconds silence) {
  if (buffer.size() != 0) co_return true;  // pipelined, or left by the disconnect watch
  stream.expires_after(silence);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), asio::as_tuple(asio::use_awaitable));
  buffer.commit(n);
  co_return !ec;
}

// Feeds the parser what the buffer already holds. The first read of a
// request usually brings its whole head (and a small body), which is then
// parsed here without another trip through the stream and its timer.
beast::error_code parse_buffered(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer) {
  beast::error_code ec;
  while (buffer.size() != 0 && !parser.is_done()) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0 || (parser.is_header_done() && !parser.eager())) return ec;
  }
  return ec;
}

// Reads the rest of the head within the head limit. A client whose first
// bytes were not a whole head is sending slowly: from here it may be closed
// at the cap again.
asio::awaitable<beast::error_code> read_head(ConnectionStream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser,
                                             std::chrono::milliseconds limit, Unguarded& unguarded) {
  beast::error_code ec = parse_buffered(parser, buffer);
  if (ec || parser.is_header_done()) co_return ec;
  unguarded.wait_for_client();
  stream.expires_after(limit);
  auto [read_ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  co_return read_ec;
}

// A request whose transfer coding is present and does not end in chunked has
// no length anyone can agree on: read as empty, its body would run as a
// second request. Beast alone also takes `chunked, chunked` as no coding.
std::optional<std::string> framing_fault(const http::request_parser<http::string_body>& parser) {
  auto [begin, end] = parser.get().equal_range(http::field::transfer_encoding);
  if (begin == end) return std::nullopt;
  std::string_view last;
  for (auto f = begin; f != end; ++f) {
    std::string_view list = f->value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) last = item;
    }
  }
  if (iequals(last, "chunked") && parser.chunked()) return std::nullopt;
  return std::string("the final transfer coding is not chunked");
}

// Reads the body within the route's limit, each read within its own time;
// nullopt when the body is in the request, a refusal otherwise. `gone` is
// set when the client left or was cut off.
asio::awaitable<std::optional<Reply>> read_body(ConnectionStream& stream, beast::flat_buffer& buffer,
                                                http::request_parser<http::string_body>& parser, const Router& router,
                                                const Router::Prepared& prepared, Request& req,
                                                const ServerLimits& limits, bool& gone) {
  auto too_large = [&] { return router.refuse_body(prepared, BodyFault::kTooLarge, {}); };
  auto broken = [&](const beast::error_code& ec) {
    return router.refuse_body(prepared, BodyFault::kBroken, ec.message());
  };
  auto length = parser.content_length();
  if (length && *length > prepared.body_limit) co_return too_large();
  stream.expires_after(limits.body_read);
  if (wants_continue(req)) {
    http::response<http::empty_body> cont{http::status::continue_, 11};
    auto [ec, n] = co_await http::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
    gone = static_cast<bool>(ec);
    if (gone) co_return std::nullopt;
  }
  parser.body_limit(prepared.body_limit);
  parser.eager(true);
  if (auto ec = parse_buffered(parser, buffer)) {
    if (ec == http::error::body_limit) co_return too_large();
    co_return broken(ec);
  }
  while (!parser.is_done()) {
    stream.expires_after(limits.body_read);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::body_limit) co_return too_large();
    gone = client_gone(ec);
    if (gone) co_return std::nullopt;
    if (ec) co_return broken(ec);
  }
  req.body = std::move(parser.get().body());
  co_return std::nullopt;
}

// Ends a connection after its last reply. When the request was not read
// whole (answered from its head, or refused partway through its body), the
// client may still be sending: closing on unread bytes would reset the
// connection under it, and a client that is still writing then fails on the
// write before it reads the reply, or sends everything again. So the write
// side closes first, and what still comes is read and dropped until the
// client closes, within the linger limits.
asio::awaitable<void> close_after(ConnectionStream& stream, beast::flat_buffer& buffer, bool unread,
                                  const ServerLimits& limits) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!unread) co_return;
  stream.expires_after(limits.linger);
  buffer.clear();
  for (std::uint64_t left = limits.linger_bytes; left != 0;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kLingerRead));
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(want), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    left -= n;
  }
}

// One request's reply, and whether part of its body was never read (which
// ends the connection: only closing keeps the next request apart).
struct Answer {
  Reply reply;
  bool unread = false;
};

// The reply to a request whose head is read: the route's answer from the
// head alone, the handler run over the raw body, a refusal while the body
// was read, or the handler's. Nothing when the client left or was cut off:
// the connection ends without a reply.
asio::awaitable<std::optional<Answer>> answer(Router::Prepared& prepared, Request& req, ConnectionStream& stream,
                                              beast::flat_buffer& buffer,
                                              http::request_parser<http::string_body>& parser, const Router& router,
                                              const ServerLimits& limits) {
  if (prepared.answer) co_return Answer{std::move(*prepared.answer), !parser.is_done()};
  if (prepared.raw_body) {
    RawOutcome raw = co_await run_with_raw_body(stream, buffer, std::move(parser), router, prepared, req, limits);
    if (!raw.reply) co_return std::nullopt;
    co_return Answer{std::move(*raw.reply), !raw.whole};
  }
  if (!parser.is_done()) {
    bool gone = false;
    std::optional<Reply> refused = co_await read_body(stream, buffer, parser, router, prepared, req, limits, gone);
    if (gone) co_return std::nullopt;
    if (refused) co_return Answer{std::move(*refused), true};
  }
  if (!prepared.cancel_on_disconnect) co_return Answer{co_await router.run(prepared, req), false};
  auto outcome = co_await (router.run(prepared, req) || watch_for_close(stream, buffer));
  if (outcome.index() == 1) co_return std::nullopt;  // the client left; the handler was cancelled
  co_return Answer{std::move(std::get<0>(outcome)), false};
}

// The connection shares the router: it may outlive the serve() that
// accepted it (a listener aborted while its connections are open).
asio::awaitable<void> session(ConnectionStream::socket_type socket, std::shared_ptr<const Router> shared_router,
                              Unguarded unguarded) {
  const Router& router = *shared_router;
  Shared& shared = unguarded.shared();
  const ServerLimits& limits = shared.limits;
  // A streamed reply writes each chunk as it comes; Nagle would hold every
  // chunk after the first until the client's delayed ACK.
  beast::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  ConnectionStream stream(std::move(socket));
  unguarded.watch(stream);
  beast::flat_buffer buffer;
  std::string head_text;  // each reply's head, written in the same storage
  Request req;
  for (;;) {
    // Only a connection that has passed the guard may rest between requests.
    if (!co_await first_bytes(stream, buffer, unguarded.passed() ? limits.idle : limits.head)) co_return;
    http::request_parser<http::string_body> parser;
    // The route decides the limit once the header is known; until then the
    // parser must not refuse a Content-Length on its own default.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec = co_await read_head(stream, buffer, parser, limits.head, unguarded);
    if (client_gone(ec)) co_return;
    InFlight pending(shared.in_flight);
    std::optional<std::string> fault = ec ? std::optional<std::string>(ec.message()) : framing_fault(parser);
    if (fault) {
      bool ok = co_await write_reply(stream, buffer, head_text, text_reply(400, "Bad request: " + *fault), false, false,
                                     pending);
      pending.end();
      co_return co_await close_after(stream, buffer, ok && !parser.is_done(), limits);
    }

    fill_request(req, parser.get().base());
    bool head = req.method == Method::Head;
    bool keep_alive = parser.get().keep_alive();
    Router::Prepared prepared = router.prepare(req);
    if (prepared.passed_guard) unguarded.pass();
    std::optional<Answer> answered = co_await answer(prepared, req, stream, buffer, parser, router, limits);
    if (!answered) co_return;
    auto [reply, unread] = std::move(*answered);
    keep_alive = keep_alive && !unread;

    bool ok = co_await write_reply(stream, buffer, head_text, std::move(reply), head, keep_alive, pending);
    pending.end();
    if (!ok || !keep_alive) co_return co_await close_after(stream, buffer, ok && unread, limits);
  }
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>, std::string> Server::bind(const asio::any_io_executor& io, std::uint16_t port,
                                                          ServerLimits limits,
                                                          std::vector<asio::any_io_executor> threads) {
  // Every caller passes io_contexts' own executors; the connections'
  // streams are typed on strands over them.
  const auto* context = io.target<asio::io_context::executor_type>();
  if (context == nullptr) return Err(std::string("the server needs the io_context's own executor"));
  std::vector<asio::io_context::executor_type> spread;
  for (const auto& thread : threads) {
    const auto* own = thread.target<asio::io_context::executor_type>();
    if (own == nullptr) return Err(std::string("the server needs the io_contexts' own executors"));
    if (*own != *context) spread.push_back(*own);
  }
  if (spread.empty()) spread.push_back(*context);
  auto impl = std::make_unique<Impl>(*context, std::move(spread), limits);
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

asio::awaitable<void> Server::serve(std::shared_ptr<const Router> router) {
  co_await asio::co_spawn(impl_->strand, impl_->accept_loop(std::move(router)), asio::use_awaitable);
}

// At the cap of connections that have not passed the guard, closes the
// oldest of them and waits until a place is free; false when the wait was
// cancelled or serving ended. One log line per burst: the next comes once the
// count has fallen below half the cap.
asio::awaitable<bool> Server::Impl::make_room() {
  std::size_t cap = shared->limits.unguarded_cap;
  if (shared->unguarded.load() < cap) {
    if (shared->unguarded.load() < cap / 2) cap_logged = false;
    co_return true;
  }
  if (!cap_logged) {
    main::log("connections: " + std::to_string(cap) +
              " have not passed the request checks; closing the oldest to accept each new one");
    cap_logged = true;
  }
  while (shared->unguarded.load() >= cap && acceptor.is_open()) {
    close_oldest(shared);
    if (!co_await shared->room.wait()) co_return false;
  }
  co_return acceptor.is_open();
}

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<const Router> router) {
  std::chrono::milliseconds wait = kAcceptPauseFirst;
  std::uint64_t failures = 0;
  std::chrono::steady_clock::time_point failing_since;
  std::string failure;
  for (;;) {
    // A close() meanwhile makes the accept fail at once.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(next_thread()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return stop_listening();
    if (ec == asio::error::connection_aborted) continue;  // the client gave up while queued
    if (ec) {
      // Out of descriptors and the like: the connection stays queued, the
      // open ones go on, and the next try waits longer each time. Without
      // descriptors the log cannot open its file either, so the run of
      // failures is told again once accepting works.
      if (failures++ == 0) {
        failing_since = std::chrono::steady_clock::now();
        failure = ec.message();
        main::log("accepting a connection failed (" + failure + "); retrying with a growing pause");
      }
      pause.expires_after(wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      wait = std::min(wait * 2, kAcceptPauseMost);
      continue;
    }
    if (failures != 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - failing_since);
      main::log("accepting connections failed " + std::to_string(failures) + " times in " + std::to_string(ms.count()) +
                " ms (" + failure + "); accepting again");
      failures = 0;
      wait = kAcceptPauseFirst;
    }
    // Only a connection in hand is worth closing another for: at the cap
    // nothing is closed until someone new is waiting.
    if (!co_await make_room()) co_return stop_listening();
    socket.set_option(tcp::no_delay(true), ec);
    auto conn_ex = socket.get_executor();
    runtime::spawn(conn_ex, session(std::move(socket), router, Unguarded(shared, conn_ex)), "http connection");
  }
}

bool Server::wait_for_replies(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (impl_->shared->in_flight.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void Server::close() {
  asio::post(impl_->strand, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    // An accept loop paused at the cap or after a failure sees the close now.
    impl_->pause.cancel();
    impl_->shared->room.notify_one();
  });
}

}  // namespace tessivar::api
