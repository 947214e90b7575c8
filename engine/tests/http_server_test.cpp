// The server's connection handling over real sockets: connections served at
// once, each on one I/O thread, the time limits of reading a request, the cap on connections that
// have not passed the guard, what is read after an early reply, and request
// framing it refuses.
#include "api/http/router.hpp"
#include "net/loopback_post.hpp"
#include "runtime/events.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace tessivar::testing {
namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;
using Clock = std::chrono::steady_clock;

// Two handlers that meet: /t/wait blocks its thread (a strand it shares
// stays blocked with it) until /t/release has run, or gives up.
struct Meeting {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  bool released = false;
};

void meeting_routes(api::Router& r, std::shared_ptr<Meeting> m) {
  r.get("/t/wait", [m](AppState&, const Caller&, Request&) -> asio::awaitable<Reply> {
    std::unique_lock lock(m->mu);
    m->waiting = true;
    m->cv.notify_all();
    bool met = m->cv.wait_for(lock, std::chrono::seconds(3), [&] { return m->released; });
    co_return api::text_reply(200, met ? "met" : "alone");
  });
  r.get("/t/release", [m](AppState&, const Caller&, Request&) -> asio::awaitable<Reply> {
    std::lock_guard lock(m->mu);
    m->released = true;
    m->cv.notify_all();
    co_return api::text_reply(200, "released");
  });
}

TEST(HttpServerTest, TwoConnectionsAreServedAtOnce) {
  auto meeting = std::make_shared<Meeting>();
  TestEngine engine{TestEngineOptions{120, [meeting](api::Router& r) { meeting_routes(r, meeting); }}};
  std::string secret = engine.add_client("quodex");

  Connection a(engine.port());
  a.send(render({"GET", "/t/wait", secret, {}, {}, {}}, engine.port()));
  {
    std::unique_lock lock(meeting->mu);
    ASSERT_TRUE(meeting->cv.wait_for(lock, std::chrono::seconds(5), [&] { return meeting->waiting; }));
  }
  Connection b(engine.port());
  b.send(render({"GET", "/t/release", secret, {}, {}, {}}, engine.port()));
  auto released = b.read_reply(false, std::chrono::seconds(2));
  ASSERT_TRUE(released) << "the second connection waited for the first one's handler";
  EXPECT_EQ(released->body, "released");
  auto waited = a.read_reply();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->body, "met");
}

// A connection keeps one request and one reply head for all it serves: on a
// kept-alive connection nothing of one request (its caller, headers, query,
// path parameters, body) or of one reply's head may reach the next.
TEST(HttpServerTest, AKeptAliveConnectionCarriesNothingIntoTheNextRequest) {
  auto echo = [](AppState&, const Caller& caller, Request& req) -> asio::awaitable<Reply> {
    std::string seen =
        caller.app + "|" + req.query + "|" + std::string(req.param("v")) + "|" + std::to_string(req.body.size()) + "|";
    for (const auto& h : req.headers) seen += h.name + ",";
    Reply reply = api::text_reply(200, seen);
    if (!req.query.empty()) reply.set_header("x-query", std::string(400, 'q'));
    co_return reply;
  };
  TestEngine engine{TestEngineOptions{120, [echo](api::Router& r) {
                                        r.put("/t/echo/{v}", echo);
                                        r.get("/t/echo/{v}", echo);
                                      }}};
  std::string secret = engine.add_client("quodex");
  Connection c(engine.port());
  c.send(render({"PUT", "/t/echo/first?q=1", secret, {{"x-one", "1"}, {"Content-Length", "3"}}, "abc", {}},
                engine.port()));
  auto first = c.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "quodex|q=1|first|3|Host,x-engine-api,Authorization,x-one,Content-Length,");
  EXPECT_EQ(first->header("x-query"), std::string(400, 'q'));

  c.send(render({"GET", "/t/echo/second", secret, {}, {}, {}}, engine.port()));
  auto second = c.read_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "quodex||second|0|Host,x-engine-api,Authorization,");
  EXPECT_FALSE(second->has_header("x-query"));
  EXPECT_EQ(second->header("content-length"), std::to_string(second->body.size()));

  // The caller of the requests before is not this one's.
  c.send(render({"GET", "/t/echo/third", "", {{"x-engine-api", "1"}}, {}, {}}, engine.port()));
  auto third = c.read_reply();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 401);
}

// Each connection's requests, and what its handler awaits on a socket of its
// own, run on one I/O thread; connections take the threads in turn, all but
// the accept loop's. The handler calls the engine's own ping over loopback,
// so its upstream socket's completion must come back to the thread it
// started on.
TEST(HttpServerTest, AConnectionStaysOnItsThreadAndConnectionsTakeTurns) {
  std::uint16_t port = 0;
  auto where = [&port](AppState&, const Caller&, Request&) -> asio::awaitable<Reply> {
    const auto before = std::this_thread::get_id();
    auto pinged = co_await net::loopback_call(port, net::LoopbackCall{.method = "GET", .target = "/engine/v1/ping"});
    if (!pinged || pinged->status != 200) co_return api::text_reply(502, "no ping");
    std::ostringstream text;
    text << before;
    if (std::this_thread::get_id() != before) text << " then elsewhere";
    co_return api::text_reply(200, text.str());
  };
  TestEngine engine{TestEngineOptions{120, [where](api::Router& r) { r.get("/t/where", where); }}};
  port = engine.port();
  std::string secret = engine.add_client("quodex");

  // The test engine has four I/O threads; the first keeps the accept loop.
  constexpr int kThreads = 3;
  constexpr int kConnections = 2 * kThreads;
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::string> threads;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<Connection>(port));
    std::string first;
    for (int n = 0; n < 5; ++n) {
      connections.back()->send(render({"GET", "/t/where", secret, {}, {}, {}}, port));
      auto reply = connections.back()->read_reply();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << reply->body;
      if (n == 0) first = reply->body;
      EXPECT_EQ(reply->body, first) << "connection " << i << ", request " << n;
    }
    threads.push_back(first);
  }
  // Every connection thread took some, and none but them (the handler's own
  // ping connection takes a turn too, so the order is not checked).
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()) - threads.begin(), kThreads);
}

// Short limits, so a cut-off shows within a second or two.
api::ServerLimits short_limits() {
  return api::ServerLimits{.head = 500ms, .body_read = 500ms, .idle = 1200ms, .unguarded_cap = 256};
}

// Answers after longer than every limit: replies are not bounded.
asio::awaitable<Reply> get_late(AppState&, const Caller&, Request&) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
  co_await t.async_wait(asio::use_awaitable);
  co_return api::text_reply(200, "late");
}

asio::awaitable<Reply> put_size(AppState&, const Caller&, Request& req) {
  co_return api::text_reply(200, std::to_string(req.body.size()));
}

constexpr std::size_t kSmallLimit = 65'536;

// Echoes a raw body read in small pieces; with "?early" it answers after
// the first piece.
asio::awaitable<Reply> put_raw(AppState&, const Caller&, Request& req) {
  std::string seen;
  char piece[1000];
  for (;;) {
    std::size_t n = co_await req.body_source->read_some(piece);
    seen.append(piece, n);
    if (n == 0 || req.query == "early") break;
  }
  if (!req.body_source->whole() && req.query != "early") co_return api::text_reply(500, "not whole");
  co_return api::text_reply(200, seen);
}

void limit_routes(api::Router& r) {
  r.get("/t/late", get_late);
  r.put("/t/size", put_size);
  r.put("/t/small", put_size).body_limit(kSmallLimit);
  r.put("/t/raw", put_raw).raw_body();
  r.put("/t/raw-small", put_raw).body_limit(kSmallLimit).raw_body();
}

std::string ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

std::string engine_log(const TestEngine& engine) {
  std::ifstream in(engine.home() / ".tessivar" / "engine" / "logs" / "engine.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t log_count(const TestEngine& engine, std::string_view needle) {
  std::string all = engine_log(engine);
  std::size_t count = 0;
  for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++count;
  return count;
}

// Until the log holds `needle`, for at most five seconds.
bool wait_for_log(const TestEngine& engine, std::string_view needle) {
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (log_count(engine, needle) != 0) return true;
  }
  return log_count(engine, needle) != 0;
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  TestEngine engine{TestEngineOptions{.idle_limit_secs = 120, .extra_routes = limit_routes, .limits = short_limits()}};
  std::string secret = engine.add_client("hub");
  api::ServerLimits limits = short_limits();

  std::string request(std::string method, std::string target, std::string body = {}) const {
    return render({std::move(method), std::move(target), secret, {}, std::move(body), {}}, engine.port());
  }
};

TEST_F(ServerLimitsTest, ReadingARequestIsCutOffAtItsLimit) {
  std::string ping = render({"GET", "/engine/v1/ping", {}, {}, {}, {}}, engine.port());
  struct Case {
    std::string what;
    // Sends what comes before the wait; the limit counts from its end.
    std::function<void(Connection&)> start;
    std::chrono::milliseconds limit;
    bool trickle = false;  // one more byte of the head every 100 ms meanwhile
  };
  const Case cases[] = {
      {"a new connection that sends nothing", [](Connection&) {}, limits.head},
      {"half a head", [&](Connection& c) { c.send(ping.substr(0, ping.size() / 2)); }, limits.head},
      {"a head sent a byte at a time", [&](Connection& c) { c.send("G"); }, limits.head, true},
      {"idle after a reply",
       [&](Connection& c) {
         c.send(ping);
         ASSERT_TRUE(c.read_reply());
       },
       limits.idle},
      {"silent after a refused request: it never passed the guard",
       [&](Connection& c) {
         c.send(render({"GET", "/engine/v1/status", {}, {}, {}, {}}, engine.port()));
         ASSERT_EQ(c.read_reply()->status, 426);
       },
       limits.head},
      {"half a body",
       [&](Connection& c) {
         c.send(render({"PUT", "/t/size", secret, {{"Content-Length", "10"}}, {}, {}}, engine.port()) + "01234");
       },
       limits.body_read},
  };
  for (const auto& c : cases) {
    Connection conn(engine.port());
    c.start(conn);
    auto started = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - started < c.limit + 1500ms) {
      if (c.trickle) conn.send("E");
      closed = conn.closed_within(100ms);
    }
    auto took = Clock::now() - started;
    EXPECT_TRUE(closed) << c.what;
    EXPECT_GE(took, c.limit * 9 / 10) << c.what << ": closed after " << ms(took);
    EXPECT_LE(took, c.limit + 1000ms) << c.what << ": closed after " << ms(took);
    EXPECT_EQ(conn.take_buffered(), "") << c.what << ": no answer to a request never read whole";
  }
}

TEST_F(ServerLimitsTest, KeptAliveConnectionRestsLongerThanTheHeadLimit) {
  Connection c(engine.port());
  c.send(request("GET", "/engine/v1/status"));
  ASSERT_TRUE(c.read_reply());
  std::this_thread::sleep_for(limits.head + 300ms);
  c.send(request("PUT", "/t/size", "abc"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3");
}

TEST_F(ServerLimitsTest, RepliesThatWaitAreNotCut) {
  Connection late(engine.port());
  late.send(request("GET", "/t/late"));
  Connection events(engine.port());
  events.send(request("GET", "/engine/v1/events"));
  events.read_until("\"app\":\"hub\"}}\n\n");

  auto r = late.read_reply(false, 5s);
  ASSERT_TRUE(r) << "a reply that takes longer than every limit";
  EXPECT_EQ(r->body, "late");
  // The stream, open as long, is past every limit too.
  runtime::publish(engine.state().events, "t.after", nlohmann::json{{"n", 1}});
  std::string got = events.read_until("event: t.after\n", 2s);
  EXPECT_NE(got.find("event: t.after\n"), std::string::npos);
}

TEST(ServerCapTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  // No part of the test waits as long as the head limit: room comes only
  // from closing the oldest.
  api::ServerLimits limits{.head = 10'000ms, .body_read = 1000ms, .idle = 10'000ms, .unguarded_cap = 4};
  TestEngine engine{TestEngineOptions{.idle_limit_secs = 120, .limits = limits}};
  std::string ping = render({"GET", "/engine/v1/ping", {}, {}, {}, {}}, engine.port());

  // Connections that passed the guard take no place under the cap.
  std::vector<Connection> passed;
  for (int i = 0; i < 4; ++i) {
    passed.emplace_back(engine.port());
    passed.back().send(ping);
    ASSERT_TRUE(passed.back().read_reply());
  }
  std::vector<Connection> idle;
  for (int i = 0; i < 6; ++i) idle.emplace_back(engine.port());
  auto started = Clock::now();

  Connection late(engine.port());
  late.send(ping);
  auto r = late.read_reply(false, 3s);
  ASSERT_TRUE(r) << "the request waited for the idle ones to time out";
  EXPECT_EQ(r->status, 200);
  EXPECT_LE(Clock::now() - started, 2s);
  // The three oldest made room for the two idle ones after them and the
  // request; the newer ones are still open and served.
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (i < 3) {
      EXPECT_TRUE(idle[i].closed_within(2s)) << "idle connection " << i;
      continue;
    }
    EXPECT_FALSE(idle[i].closed_within(50ms)) << "idle connection " << i;
    idle[i].send(ping);
    auto served = idle[i].read_reply(false, 2s);
    ASSERT_TRUE(served) << "idle connection " << i;
    EXPECT_EQ(served->status, 200);
  }
  EXPECT_EQ(log_count(engine, "have not passed the request checks"), 1u) << "one log line per burst";

  // The connections that passed were served all along.
  passed.front().send(ping);
  EXPECT_TRUE(passed.front().read_reply());
}

// Connections accepted faster than their threads read them are busy, not
// idle: the first ones of a burst past the cap must not be closed for the
// later ones. Each of the three connection threads is held by a handler
// while the burst is accepted, so every request waits unread in its socket.
TEST(ServerCapTest, ABurstPastTheCapIsServedWhole) {
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    int holding = 0;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  api::ServerLimits limits{.head = 10'000ms, .body_read = 1000ms, .idle = 10'000ms, .unguarded_cap = 4};
  TestEngine engine{TestEngineOptions{.idle_limit_secs = 120,
                                      .extra_routes =
                                          [hold](api::Router& r) {
                                            r.get("/t/hold",
                                                  [hold](AppState&, const Caller&, Request&) -> asio::awaitable<Reply> {
                                                    std::unique_lock lock(hold->mu);
                                                    ++hold->holding;
                                                    hold->cv.notify_all();
                                                    hold->cv.wait_for(lock, 10s, [&] { return hold->released; });
                                                    co_return api::text_reply(200, "held");
                                                  });
                                          },
                                      .limits = limits}};
  std::string secret = engine.add_client("quodex");
  constexpr int kThreads = 3;  // the test engine's four, but the accept loop's
  std::vector<Connection> holders;
  for (int i = 0; i < kThreads; ++i) {
    holders.emplace_back(engine.port());
    holders.back().send(render({"GET", "/t/hold", secret, {}, {}, {}}, engine.port()));
  }
  {
    std::unique_lock lock(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lock, 5s, [&] { return hold->holding == kThreads; }));
  }
  std::string ping = render({"GET", "/engine/v1/ping", {}, {}, {}, {}}, engine.port());
  std::vector<Connection> burst;
  for (int i = 0; i < 8; ++i) {
    burst.emplace_back(engine.port());
    burst.back().send(ping);
  }
  // Past the cap with every request unread: the accept loop asks the oldest
  // to close (and then waits for an answer) before the threads are let go.
  ASSERT_TRUE(wait_for_log(engine, "have not passed the request checks"));
  {
    std::lock_guard lock(hold->mu);
    hold->released = true;
  }
  hold->cv.notify_all();
  for (std::size_t i = 0; i < burst.size(); ++i) {
    auto r = burst[i].read_reply(false, 5s);
    ASSERT_TRUE(r) << "connection " << i << " of the burst was closed";
    EXPECT_EQ(r->status, 200);
  }
  for (auto& h : holders) EXPECT_TRUE(h.read_reply());
}

// The highest descriptor this process has open.
int highest_fd() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  return highest;
}

TEST(ServerCapTest, OutOfDescriptorsTheOpenConnectionsAreStillServed) {
#ifdef TESSIVAR_SANITIZED
  // The sanitizers probe memory through a pipe; with no descriptors left the
  // probe fails and UBSan reports a valid vtable as invalid.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for itself";
#endif
  TestEngine engine;
  std::string ping = render({"GET", "/engine/v1/ping", {}, {}, {}, {}}, engine.port());
  Connection open(engine.port());
  open.send(ping);
  ASSERT_TRUE(open.read_reply());

  // A limit just above what is open, every free descriptor under it taken
  // but one, which the client's socket takes: the server's accept finds none.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(highest_fd() + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; filler.size() < 4096 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  Connection queued(engine.port());
  bool connected = queued.ok();
  if (connected) queued.send(ping);
  std::this_thread::sleep_for(300ms);

  open.send(ping);
  auto served = open.read_reply(false, 2s);
  auto early = queued.read_reply(false, 100ms);
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(served) << "a connection already open is served while none can be accepted";
  EXPECT_FALSE(early) << "the accept cannot have succeeded";

  // Descriptors back: the queued connection is accepted within the longest pause.
  auto late = queued.read_reply(false, 4s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(log_count(engine, "; accepting again"), 1u);
  // About half a second without descriptors: pauses of 50, 100, 200, 400 ms
  // make a few tries, where a fixed 50 ms pause would make ten.
  std::string text = engine_log(engine);
  std::size_t at = text.find("accepting connections failed ");
  ASSERT_NE(at, std::string::npos);
  int tries = std::atoi(text.c_str() + at + std::string_view("accepting connections failed ").size());
  EXPECT_GE(tries, 1);
  EXPECT_LE(tries, 6) << text.substr(at, 100);
}

// A client that is still sending its body when the engine answers from the
// head (or partway through the body) must be able to send the rest and read
// the answer; a reset under its upload fails the request (Node's clients
// report the write's EPIPE, and some send the whole body again).
TEST(ServerLingerTest, AClientStillUploadingReadsAnEarlyReply) {
  // Room for an upload slowed down by a loaded machine.
  api::ServerLimits limits{.linger = 5000ms};
  TestEngine engine{TestEngineOptions{.idle_limit_secs = 120, .extra_routes = limit_routes, .limits = limits}};
  std::string secret = engine.add_client("hub");
  constexpr std::size_t kPiece = 65'536;
  constexpr int kPieces = 16;  // a megabyte, far past the small route's limit
  std::string piece(kPiece, 'x');
  std::string chunk = "10000\r\n" + piece + "\r\n";
  std::string length = std::to_string(kPiece * kPieces);
  struct Case {
    std::string what;
    RequestSpec spec;
    const std::string& piece;
    std::string last;
    int status;
  };
  const Case cases[] = {
      {"a wrong secret", {"PUT", "/t/size", "not-a-secret", {{"Content-Length", length}}, {}, {}}, piece, "", 401},
      {"a declared length over the route's limit",
       {"PUT", "/t/small", secret, {{"Content-Length", length}}, {}, {}},
       piece,
       "",
       413},
      {"a chunked body that outgrows the route's limit",
       {"PUT", "/t/small", secret, {{"Transfer-Encoding", "chunked"}}, {}, {}},
       chunk,
       "0\r\n\r\n",
       413},
      {"a raw body's declared length over the route's limit",
       {"PUT", "/t/raw-small", secret, {{"Content-Length", length}}, {}, {}},
       piece,
       "",
       413},
      {"a chunked raw body that outgrows the route's limit",
       {"PUT", "/t/raw-small", secret, {{"Transfer-Encoding", "chunked"}}, {}, {}},
       chunk,
       "0\r\n\r\n",
       413},
      {"a raw body answered after its first piece",
       {"PUT", "/t/raw?early", secret, {{"Content-Length", length}}, {}, {}},
       piece,
       "",
       200},
  };
  for (const auto& c : cases) {
    Connection conn(engine.port());
    ASSERT_TRUE(conn.send(render(c.spec, engine.port()))) << c.what;
    bool taken = true;
    for (int i = 0; i < kPieces && taken; ++i) {
      std::this_thread::sleep_for(10ms);
      taken = conn.send(c.piece, 3s);
    }
    if (taken) taken = conn.send(c.last);
    EXPECT_TRUE(taken) << c.what << ": the connection was reset under the upload";
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 413) EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(r->header("connection"), "close") << c.what;
    EXPECT_TRUE(conn.closed_within(2s)) << c.what;
    EXPECT_EQ(conn.take_buffered(), "") << c.what << ": one answer only";
  }
}

// What follows an early reply is read for a bounded time and a bounded
// count of bytes: a client that never stops sending cannot hold on to the
// connection either slowly or fast.
TEST(ServerLingerTest, WhatFollowsAnEarlyReplyIsReadWithinBounds) {
  api::ServerLimits limits{.linger = 1000ms, .linger_bytes = 1'048'576};
  TestEngine engine{TestEngineOptions{.idle_limit_secs = 120, .extra_routes = limit_routes, .limits = limits}};
  // A body no client finishes.
  std::string head =
      render({"PUT", "/t/size", "not-a-secret", {{"Content-Length", "1099511627776"}}, {}, {}}, engine.port());
  struct Case {
    std::string what;
    std::size_t piece;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds earliest;  // the close, counted from the reply
    std::chrono::milliseconds latest;
  };
  const Case cases[] = {
      // A kilobyte every 20 ms: far from the byte bound when time runs out.
      {"slowly", 1024, 20ms, limits.linger * 8 / 10, limits.linger + 1000ms},
      // The byte bound comes long before the time bound.
      {"fast", 65'536, 0ms, 0ms, limits.linger / 2},
  };
  for (const auto& c : cases) {
    Connection conn(engine.port());
    ASSERT_TRUE(conn.send(head)) << c.what;
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 401) << c.what;
    auto started = Clock::now();
    std::string piece(c.piece, 'x');
    bool taken = true;
    while (taken && Clock::now() - started < c.latest + 2s) {
      std::this_thread::sleep_for(c.pause);
      taken = conn.send(piece, 3s);
    }
    auto took = Clock::now() - started;
    EXPECT_FALSE(taken) << c.what << ": still read after " << ms(took);
    EXPECT_GE(took, c.earliest) << c.what << ": closed after " << ms(took);
    EXPECT_LE(took, c.latest) << c.what << ": closed after " << ms(took);
  }
}

// A raw body read to its end leaves the connection ready for the next
// request, whatever its framing; the client that asked first is told to go on.
TEST(ServerRawBodyTest, ReadWholeTheConnectionGoesOn) {
  TestEngine engine{TestEngineOptions{.idle_limit_secs = 120, .extra_routes = limit_routes}};
  std::string secret = engine.add_client("hub");
  const std::string body(2'500, 'r');
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 700) {
    std::string piece = body.substr(at, 700);
    std::ostringstream size;
    size << std::hex << piece.size();
    chunked += size.str() + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  std::string ping = render({"GET", "/engine/v1/ping", {}, {}, {}, {}}, engine.port());
  struct Case {
    std::string what;
    RequestSpec spec;
    std::string sent;
  };
  const Case cases[] = {
      {"a declared length", {"PUT", "/t/raw", secret, {}, body, {}}, body},
      {"chunked", {"PUT", "/t/raw", secret, {{"Transfer-Encoding", "chunked"}}, chunked, {}}, body},
      {"empty", {"PUT", "/t/raw", secret, {}, {}, {}}, ""},
  };
  for (const auto& c : cases) {
    Connection conn(engine.port());
    conn.send(render(c.spec, engine.port()) + ping);
    auto first = conn.read_reply();
    ASSERT_TRUE(first) << c.what;
    EXPECT_EQ(first->status, 200) << c.what;
    EXPECT_EQ(first->body, c.sent) << c.what;
    auto second = conn.read_reply();
    ASSERT_TRUE(second) << c.what;
    EXPECT_EQ(second->status, 200) << c.what;
  }

  Connection conn(engine.port());
  std::string head =
      render({"PUT", "/t/raw", secret, {{"Expect", "100-continue"}, {"Content-Length", "3"}}, {}, {}}, engine.port());
  conn.send(head);
  auto go_on = conn.read_reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  conn.send("abc");
  auto answer = conn.read_reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "abc");
}

TEST(ServerFramingTest, TransferCodingMustEndInChunked) {
  TestEngine engine{TestEngineOptions{.idle_limit_secs = 120, .extra_routes = limit_routes}};
  std::string secret = engine.add_client("hub");
  std::string ping = render({"GET", "/engine/v1/ping", {}, {}, {}, {}}, engine.port());
  struct Case {
    std::vector<std::string> codings;  // one Transfer-Encoding field each
    bool refused;
  };
  const Case cases[] = {
      {{"gzip"}, true},
      {{"xchunked"}, true},
      {{"chunked, gzip"}, true},
      {{"identity"}, true},
      {{"chunked", "gzip"}, true},
      {{"chunked, chunked"}, true},
      {{""}, true},
      {{"chunked"}, false},
      {{"Chunked"}, false},
      {{"gzip", "chunked"}, false},
  };
  for (const auto& c : cases) {
    RequestSpec spec{"PUT", "/t/size", secret, {}, "3\r\nabc\r\n0\r\n\r\n", {}};
    std::string shown;
    for (const auto& v : c.codings) {
      spec.headers.emplace_back("Transfer-Encoding", v);
      shown += "[" + v + "]";
    }
    Connection conn(engine.port());
    conn.send(render(spec, engine.port()) + ping);
    auto first = conn.read_reply();
    ASSERT_TRUE(first) << shown;
    if (!c.refused) {
      EXPECT_EQ(first->body, "3") << shown;
      auto second = conn.read_reply();
      ASSERT_TRUE(second) << shown;
      EXPECT_EQ(second->status, 200) << shown;
      continue;
    }
    EXPECT_EQ(first->status, 400) << shown;
    // Beast refuses some forms itself, in words of its own.
    EXPECT_TRUE(first->body.starts_with("Bad request: ")) << shown << ": " << first->body;
    EXPECT_EQ(first->header("connection"), "close") << shown;
    EXPECT_TRUE(conn.closed_within(2s)) << shown;
    EXPECT_EQ(conn.take_buffered(), "") << shown << ": no second answer from the same connection";
  }
}

}  // namespace
}  // namespace tessivar::testing
