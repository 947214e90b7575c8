/*
 * Runs the HTTP client against servers inside the test process and checks both what the caller
 * gets and what the server saw. A test configures a ClientBuilder, builds the client on an
 * io_context and lets run_coro drive the request's coroutine to its end, while the double serves
 * and records requests in parallel. Buffered calls go through send or get; streamed ones call open
 * and then read until an empty chunk or an error. Proxy, CA and library settings come from
 * environment variables, so a ScopedEnv must be in place before the request it is meant for.
 */
#include "net/http_client.hpp"

#include "doubles/http_double.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace tessivar::net {
namespace {

using boost::asio::awaitable;
using doubles::Connection;
using doubles::HttpDouble;
using doubles::ReceivedRequest;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::run_coro;

// Suspends the coroutine and leaves the thread free, so the io_context goes on handling other work
// during a pause.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Unwraps the outer layer of run_coro, so that tests see just the response or the HttpError. A
// request that outlasts run_coro's own time limit has no value to unwrap.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClient client(ClientBuilder b = {}) { return *b.build(io.get_executor()); }
  Result<HttpResponse, HttpError> send(HttpClient& c, HttpRequest r) { return *run_coro(io, c.send(std::move(r))); }
  Result<HttpResponse, HttpError> get(HttpClient& c, std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return send(c, std::move(r));
  }
  // Clients are locals of the test bodies and therefore go before this context, whose executor
  // they are built with.
  boost::asio::io_context io;
};

TEST_F(HttpClientTest, BufferedGetAndPost) {
  HttpDouble server([](const ReceivedRequest& r, Connection& c) {
    if (r.method == "POST") c.reply(201, "got " + r.body, {{"X-Echo", r.header("content-type")}});
    else c.reply(200, "hello", {{"Content-Type", "text/plain"}});
  });
  auto c = client(std::move(ClientBuilder().user_agent("TestAgent/1").default_header("X-Default", "d")));

  auto got = get(c, server.url("/page?q=1"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");
  // The double sent "Content-Type": header names are looked up without regard to case.
  EXPECT_EQ(find_header(got->headers, "content-type"), "text/plain");
  EXPECT_EQ(got->url, server.url("/page?q=1"));

  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/submit");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  auto posted = send(c, post);
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"(got {"a":1})");
  EXPECT_EQ(find_header(posted->headers, "x-echo"), "application/json");

  auto seen = server.received();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/page?q=1");
  EXPECT_EQ(seen[0].header("user-agent"), "TestAgent/1");
  EXPECT_EQ(seen[0].header("x-default"), "d");
  EXPECT_EQ(seen[0].header("accept-encoding"), "");  // bodies are read as delivered
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
}

#ifdef TESSIVAR_TEST_HOOKS
// libcurl loads at the first request: without it a request fails with the
// loader's reason and nothing else of the client breaks.
TEST_F(HttpClientTest, WithoutLibcurlARequestFailsWithTheLoadersReason) {
  HttpDouble server([](const ReceivedRequest&, Connection& c) { c.reply(200, "hello"); });
  auto c = client();
  {
    // The inner block ends the override, after which the same client is asked again. The second
    // request must load the library, so a failed load may not be remembered.
    ScopedEnv missing("TESSIVAR_TEST_LIBRARY_CURL", "libtessivar-no-such-library.so.0");
    auto got = get(c, server.url("/page"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpErrorKind::kTransfer);
    EXPECT_NE(got.error().message.find("could not load libcurl"), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find("libtessivar-no-such-library.so.0"), std::string::npos) << got.error().message;
  }
  auto got = get(c, server.url("/page"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "hello");
  // Two requests were made but one arrived: the failed one never got as far as the server.
  EXPECT_EQ(server.received().size(), 1u);
}
#endif

TEST_F(HttpClientTest, BufferedBodyCapIsItsOwnError) {
  HttpDouble server([](const ReceivedRequest& r, Connection& c) {
    c.reply(200, std::string(r.target == "/big" ? 1001 : 1000, 'x'));
  });
  // The cap is inclusive: 1000 bytes pass, and with 1001 the call fails instead of giving back a
  // shortened body.
  auto c = client(std::move(ClientBuilder().max_body(1000)));
  auto exact = get(c, server.url("/exact"));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 1000u);
  auto big = get(c, server.url("/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HttpErrorKind::kTooLarge);
}

TEST_F(HttpClientTest, StreamingSlowReaderHoldsTheServerBack) {
  // 64 MiB, sent as 256 blocks of 256 KiB: far more than socket buffers and the client's queue are
  // expected to hold, so a server that is not held back stands out.
  constexpr std::size_t kTotal = 64 << 20;
  HttpDouble server([&](const ReceivedRequest&, Connection& c) {
    c.start_chunked(200);
    std::string block(256 * 1024, 'b');
    for (std::size_t sent = 0; sent < kTotal; sent += block.size())
      if (!c.chunk(block)) return;
    c.end_chunked();
  });
  auto c = client();
  std::uint64_t written_while_paused = 0;
  std::size_t consumed_before_pause = 0;
  auto task = [&]() -> awaitable<Result<std::size_t, HttpError>> {
    HttpRequest r;
    r.url = server.url("/stream");
    auto s = co_await c.open(r);
    if (!s) co_return Err(s.error());
    std::size_t total = 0;
    // Counts reads, so the pause falls after ten chunks have been taken and before the eleventh is
    // asked for.
    for (int n = 0;; ++n) {
      if (n == 10) {
        consumed_before_pause = total;
        co_await sleep_for(700ms);
        // Taken after the sleep, not before: the server has had 700 ms to write as far as it can.
        written_while_paused = server.bytes_written();
      }
      // A read has three outcomes: an error, an empty optional for the clean end of the body, or a
      // chunk. The error must be tested first, since the optional exists only on success.
      auto chunk = co_await s->read();
      if (!chunk) co_return Err(chunk.error());
      if (!*chunk) break;
      total += (*chunk)->size();
    }
    co_return total;
  };
  auto total = run_coro(io, task());
  ASSERT_TRUE(total);
  ASSERT_TRUE(*total) << total->error().message;
  EXPECT_EQ(**total, kTotal);
  // Guards the next check: had the ten reads brought nothing, the difference below would not
  // measure what was sent ahead of the reader.
  EXPECT_GT(consumed_before_pause, 0u);
  // While the reader slept the server could only fill the socket buffers
  // and our bounded queue; without back-pressure it would have sent it all.
  EXPECT_LT(written_while_paused - consumed_before_pause, 16u << 20)
      << "written " << written_while_paused << " consumed " << consumed_before_pause;
}

// Chunks handed back are reused for the next ones: the body still arrives
// byte for byte, whatever each chunk held before and however the writes fall.
TEST_F(HttpClientTest, RecycledChunksCarryNothingOfTheirLastUse) {
  std::string body;
  // Runs of one letter, each of another length (37888 bytes of "a", then 41987 of "b"), so bytes
  // left in a reused chunk would mostly show up as a wrong letter.
  for (std::size_t i = 0; body.size() < (6u << 20); ++i)
    body.append(37 * 1024 + i * 4099 % 300'000, char('a' + i % 26));
  HttpDouble server([&](const ReceivedRequest&, Connection& c) {
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")) return;
    // Write sizes go 1, 8, 57, 400, 2801, 19608, 137257, 160800 and so on. The added 1 keeps n
    // above zero, without which the loop could stop advancing; substr shortens the last write to
    // what is left.
    for (std::size_t at = 0, n = 1; at < body.size(); at += n, n = n * 7 % 400'000 + 1)
      if (!c.write(std::string_view(body).substr(at, n))) return;
  });
  auto c = client();
  auto task = [&]() -> awaitable<Result<std::string, HttpError>> {
    HttpRequest r;
    r.url = server.url("/body");
    auto s = co_await c.open(r);
    if (!s) co_return Err(s.error());
    std::string got;
    for (;;) {
      auto chunk = co_await s->read();
      if (!chunk) co_return Err(chunk.error());
      if (!*chunk) break;
      // The bytes must be copied out first: the next line moves the chunk's storage away.
      got += **chunk;
      s->recycle(std::move(**chunk));
    }
    co_return got;
  };
  auto got = run_coro(io, task());
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message;
  // Compared inside EXPECT_TRUE, so a failure prints the two sizes and not megabytes of text.
  EXPECT_TRUE(**got == body) << "got " << (*got)->size() << " of " << body.size() << " bytes";
}

// A body cut short still brings what came before the break, then the
// error: a relay passes on the part and then breaks its own answer off.
TEST_F(HttpClientTest, ACutBodyBringsItsBytesBeforeTheError) {
  // One write, then the close: the part and the break usually reach curl in
  // one loop turn, whose end event must not overtake the part.
  HttpDouble server([](const ReceivedRequest&, Connection& c) {
    // 100 bytes are announced and 7 are sent, so the close counts as a break and not as the end of
    // the body.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    c.close_after();
  });
  auto c = client();
  // Folds the outcome into one string, the bytes before the bar and the way it ended after it, so
  // one comparison checks content and order together.
  auto task = [&]() -> awaitable<std::string> {
    HttpRequest r;
    r.url = server.url("/cut");
    auto s = co_await c.open(r);
    if (!s) co_return "no head: " + s.error().message;
    std::string seen;
    for (;;) {
      auto chunk = co_await s->read();
      if (!chunk) co_return seen + "|" + (chunk.error().kind == HttpErrorKind::kTransfer ? "broken" : "other error");
      if (!*chunk) co_return seen + "|clean end";
      seen += **chunk;
    }
  };
  EXPECT_EQ(run_coro(io, task()), "partial|broken");
}

// A client made on another context (a store's, say) and awaited from a
// connection's thread answers on that thread: the curl thread hands heads,
// chunks and completions to the awaiting coroutine's executor in one post,
// never through the client's own context.
TEST_F(HttpClientTest, AnswersComeStraightToTheAwaitingThread) {
  HttpDouble server([](const ReceivedRequest& r, Connection& c) {
    if (r.target == "/whole") {
      c.reply(200, "whole");
      return;
    }
    c.start_chunked(200);
    for (const char* piece : {"one", "two"})
      if (!c.chunk(piece)) return;
    c.end_chunked();
  });
  boost::asio::io_context other;
  // Without the guard, run() would return at once for want of work, and the context would not be
  // running when the client needs it or wrongly uses it.
  auto work = boost::asio::make_work_guard(other);
  std::size_t ran_on_other = 0;
  std::thread other_thread([&] { ran_on_other = other.run(); });
  // Built on the other context, while run_coro drives the awaiting coroutine on the fixture's io
  // in this thread. That split lets the test see which of the two an answer comes through.
  auto c = *ClientBuilder().build(other.get_executor());
  const auto caller = std::this_thread::get_id();
  auto task = [&]() -> awaitable<std::string> {
    std::string faults;
    // Called right after each co_await, the point where a coroutine may find itself on another
    // thread. Faults are collected as text and asserted once the other thread has been joined,
    // since leaving the test early with that thread unjoined would end the process.
    auto check = [&](std::string_view step) {
      if (std::this_thread::get_id() != caller) faults += std::string(step) + " resumed on another thread; ";
    };
    HttpRequest r;
    r.url = server.url("/whole");
    auto whole = co_await c.send(r);
    check("send");
    if (!whole || whole->body != "whole") faults += "the whole answer did not arrive; ";
    r.url = server.url("/stream");
    auto s = co_await c.open(r);
    check("open");
    if (!s) co_return faults + "the stream did not open";
    std::string body;
    for (;;) {
      auto chunk = co_await s->read();
      check("read");
      if (!chunk || !*chunk) break;
      body += **chunk;
    }
    if (body != "onetwo") faults += "the stream brought " + body;
    co_return faults;
  };
  auto faults = run_coro(io, task());
  // The order matters: releasing the guard lets run() return, and the join makes its count of
  // executed handlers visible here. Zero means that nothing was ever posted to the client's
  // context.
  work.reset();
  other_thread.join();
  ASSERT_TRUE(faults);
  EXPECT_EQ(*faults, "");
  EXPECT_EQ(ran_on_other, 0u) << "a hand-over went through the client's context";
}

// An endless slow body: only the client going away ends it, which sets
// `peer_gone`.
doubles::Handler endless_ticks(std::atomic<bool>& peer_gone) {
  // The handler keeps a reference to the flag, so callers declare the flag before the server that
  // runs it.
  return [&peer_gone](const ReceivedRequest&, Connection& c) {
    c.start_chunked(200);
    // The ticks last ten seconds at least, longer than the five that wait_for grants, so a loop
    // that merely ran out is not taken for a client that left.
    for (int i = 0; i < 2000; ++i) {
      if (!c.chunk("tick\n")) break;
      std::this_thread::sleep_for(5ms);
    }
    // A chunk also fails when the double itself shuts down; that must not count as the client
    // going away.
    peer_gone = !c.stopping();
  };
}

// Polls for up to five seconds, as the server learns of a closed connection only through a later
// write. The last value is returned, so a timeout gives false.
bool wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag; ++i) std::this_thread::sleep_for(10ms);
  return flag;
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineEndsTheTransfer) {
  std::atomic<bool> peer_gone{false};
  HttpDouble server(endless_ticks(peer_gone));
  auto c = client();
  boost::asio::cancellation_signal cancel;
  // Stays empty if the coroutine never gets to an end, which the test reports apart from a wrong
  // result.
  std::optional<Result<int, HttpError>> outcome;
  auto task = [&]() -> awaitable<void> {
    HttpRequest r;
    r.url = server.url("/endless");
    auto s = co_await c.open(r);
    if (!s) {
      outcome.emplace(Err(s.error()));
      co_return;
    }
    try {
      for (int chunks = 0;; ++chunks) {
        auto chunk = co_await s->read();
        if (!chunk) {
          outcome.emplace(Err(chunk.error()));
          co_return;
        }
        if (!*chunk) {
          // A clean end is kept as the number of chunks, so the failure message below can show it.
          outcome.emplace(chunks);
          co_return;
        }
        // Mid-stream, once the server is surely writing: cancel from outside.
        if (chunks == 3) boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
      }
    } catch (const boost::system::system_error& e) {
      // When the cancel lands between two reads (the next chunk already
      // queued), the coroutine's own next co_await throws instead; the
      // stream, unwound with it, must still end the transfer.
      if (e.code() != boost::asio::error::operation_aborted) throw;
      outcome.emplace(Err(HttpError{HttpErrorKind::kCancelled, e.what()}));
    }
  };
  // The bound slot is what ties the signal to this coroutine: without it emit would reach nothing.
  // The handler drops the exception, so an unexpected one shows up as an empty outcome.
  boost::asio::co_spawn(io, task(), boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  // Returns as soon as no work is left; the 20 seconds matter only if the cancelled read hangs.
  io.run_for(20s);
  ASSERT_TRUE(outcome) << "the read never came back";
  ASSERT_FALSE(*outcome) << "the stream ended after " << **outcome << " chunks";
  EXPECT_EQ(outcome->error().kind, HttpErrorKind::kCancelled) << outcome->error().message;
  EXPECT_TRUE(wait_for(peer_gone)) << "the server kept writing to a cancelled transfer";
}

TEST_F(HttpClientTest, DroppingTheStreamEndsTheTransfer) {
  std::atomic<bool> peer_gone{false};
  HttpDouble server(endless_ticks(peer_gone));
  auto c = client();
  auto task = [&]() -> awaitable<bool> {
    HttpRequest r;
    r.url = server.url("/endless");
    auto s = co_await c.open(r);
    if (!s) co_return false;
    // One chunk is taken and the rest left unread. Returning destroys the stream with the
    // coroutine's frame, and nothing else tells the client to stop.
    auto first = co_await s->read();
    co_return first&&* first;
  };
  auto read_one = run_coro(io, task());
  ASSERT_TRUE(read_one && *read_one);
  EXPECT_TRUE(wait_for(peer_gone)) << "the server kept writing to a dropped stream";
}

TEST_F(HttpClientTest, TotalTimeLimitCoversTheBody) {
  HttpDouble server([](const ReceivedRequest&, Connection& c) {
    c.start_chunked(200);
    // The head comes at once and bytes keep flowing for ten seconds, so neither a slow answer nor
    // a silent line can explain the timeout: just the limit on the whole exchange can.
    for (int i = 0; i < 200; ++i) {
      if (!c.chunk("slow")) return;
      std::this_thread::sleep_for(50ms);
    }
    c.end_chunked();
  });
  auto c = client(std::move(ClientBuilder().total_timeout(400ms)));
  auto start = std::chrono::steady_clock::now();
  auto got = get(c, server.url("/slow"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::kTimeout);
  // Well below the ten seconds of the full body, so the client must have stopped before the end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

// One client serves calls of different limits: a request's own limit
// replaces the client's, longer or shorter; none keeps the client's.
TEST_F(HttpClientTest, ARequestsTimeLimitReplacesTheClients) {
  HttpDouble server([](const ReceivedRequest&, Connection& c) {
    std::this_thread::sleep_for(600ms);
    c.reply(200, "late");
  });
  // The answer takes 600 ms, so 200 ms is too short and 5 s is enough. A request limit of 0 ms
  // means none of its own: the client's 5 s then lets the call through and its 200 ms cuts it off.
  const struct {
    std::chrono::milliseconds client_limit, request_limit;
    bool times_out;
  } cases[] = {
      {5s, 200ms, true},
      {5s, 0ms, false},
      {200ms, 5s, false},
      {200ms, 0ms, true},
  };
  for (const auto& k : cases) {
    auto c = client(std::move(ClientBuilder().total_timeout(k.client_limit)));
    HttpRequest r;
    r.url = server.url("/late");
    r.total_timeout = k.request_limit;
    auto got = send(c, std::move(r));
    std::string what = std::to_string(k.client_limit.count()) + " ms client, " +
                       std::to_string(k.request_limit.count()) + " ms request";
    if (!k.times_out) {
      ASSERT_TRUE(got) << what << ": " << got.error().message;
      EXPECT_EQ(got->body, "late") << what;
      continue;
    }
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().kind, HttpErrorKind::kTimeout) << what;
  }
}

TEST_F(HttpClientTest, ConnectTimeLimit) {
  // A listener whose accept queue is full leaves new handshakes unanswered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one; getsockname reads it back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because connects that find the queue full get no answer and would hold up the
    // test itself.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept open until the request is over: closing them earlier could free a place in the queue.
    fillers.push_back(f);
  }
  // Gives the handshakes time to fill the queue before the client tries its own.
  std::this_thread::sleep_for(100ms);
  auto c = client(std::move(ClientBuilder().connect_timeout(300ms)));
  auto start = std::chrono::steady_clock::now();
  auto got = get(c, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  // The sockets are closed before the assertions, which may leave the test early.
  for (int f : fillers) ::close(f);
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::kTimeout) << got.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST_F(HttpClientTest, RedirectRuleIsAskedAtEveryHop) {
  HttpDouble server([](const ReceivedRequest& r, Connection& c) {
    // Skips "/r/", so "/r/0" gives 0 and redirects to "/r/1"; the chain has no end of its own.
    int n = std::atoi(r.target.substr(3).c_str());
    c.redirect(302, "/r/" + std::to_string(n + 1));
  });
  std::vector<std::size_t> chain_sizes;
  auto c = client(std::move(ClientBuilder().redirect_rule(
      [&](const Url& target, const std::vector<std::string>& chain) -> Status<std::string> {
        // Noted on each call, so the list shows that the rule was asked once per hop and that the
        // chain already holds the first URL at the first hop.
        chain_sizes.push_back(chain.size());
        if (target.path() == "/r/3") return Err(std::string("no third hop"));
        return Ok{};
      })));
  auto got = get(c, server.url("/r/0"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::kRedirectRefused);
  EXPECT_EQ(got.error().message, "no third hop");
  // The third call refuses "/r/3" before it is requested, so the server saw just "/r/0", "/r/1"
  // and "/r/2".
  EXPECT_EQ(chain_sizes, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(server.received().size(), 3u);

  // With redirects off, a 302 is an ordinary answer: status and Location reach the caller, and the
  // server's endless chain is not followed.
  auto off = client(std::move(ClientBuilder().no_redirects()));
  auto first = get(off, server.url("/r/0"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(find_header(first->headers, "location"), "/r/1");
}

TEST_F(HttpClientTest, RedirectsRewritePostAndDropSecretsAcrossOrigins) {
  // A second double differs from the first in its port alone, which is enough to make it another
  // origin.
  HttpDouble other([](const ReceivedRequest&, Connection& c) { c.reply(200, "other"); });
  HttpDouble server([&](const ReceivedRequest& r, Connection& c) {
    // 303 turns the POST into a GET without a body, while 307 repeats method and body. The first
    // stays on its origin and keeps Authorization; the second leaves it and must lose the header.
    if (r.target == "/see-other") c.redirect(303, "/landing");
    else if (r.target == "/away") c.redirect(307, other.url("/there"));
    else c.reply(200, "landed");
  });
  auto c = client();
  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/see-other");
  post.body = "form";
  post.headers = {{"Authorization", "Bearer same-origin"}};
  auto landed = send(c, post);
  ASSERT_TRUE(landed) << landed.error().message;
  EXPECT_EQ(landed->body, "landed");
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer same-origin");

  // The request can be used again because send works on a copy: body and header are still those
  // set above.
  post.url = server.url("/away");
  auto away = send(c, post);
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_EQ(away->url, other.url("/there"));
  ASSERT_EQ(other.received().size(), 1u);
  EXPECT_EQ(other.received()[0].method, "POST");
  EXPECT_EQ(other.received()[0].body, "form");
  EXPECT_EQ(other.received()[0].header("authorization"), "");
}

TEST_F(HttpClientTest, PinnedNameConnectsToTheCheckedAddress) {
  HttpDouble server([](const ReceivedRequest&, Connection& c) { c.reply(200, "pinned"); });
  // Names under .invalid are reserved and never resolve, so an answer can come only by way of the
  // pin.
  auto c = client(std::move(ClientBuilder().pin("pinned.invalid", "127.0.0.1")));
  auto url = "http://pinned.invalid:" + std::to_string(server.port()) + "/x";
  auto got = get(c, url);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "pinned");
  ASSERT_EQ(server.received().size(), 1u);
  // The pin changes where the connection goes, not what is asked: the Host header still has the
  // name and the port.
  EXPECT_EQ(server.received()[0].header("host"), "pinned.invalid:" + std::to_string(server.port()));

  // A pin that is no IP address fails in build, before any request exists.
  auto bad = ClientBuilder().pin("pinned.invalid", "not-an-address").build(io.get_executor());
  EXPECT_FALSE(bad);
}

TEST_F(HttpClientTest, CredentialsNeverGoOverPlainHttpToOtherHosts) {
  HttpDouble server([](const ReceivedRequest&, Connection& c) { c.reply(200, "should not be asked"); });
  auto port = std::to_string(server.port());
  // The name is pinned to the double, so a request that slipped through
  // would show up there.
  auto c = client(std::move(ClientBuilder().pin("api.example.invalid", "127.0.0.1")));
  // Credentials count in each of three forms: a header with a known name in any case, the
  // request's own flag, or user and password in the URL.
  struct Case {
    HttpHeaders headers;
    bool flag;
    std::string userinfo;
  } cases[] = {
      {{{"Authorization", "Bearer t0ken"}}, false, ""},
      {{{"x-api-key", "k"}}, false, ""},
      {{{"API-Key", "k"}}, false, ""},
      {{}, true, ""},
      {{}, false, "user:secret@"},
  };
  for (const auto& k : cases) {
    HttpRequest r;
    r.url = "http://" + k.userinfo + "api.example.invalid:" + port + "/v1";
    r.headers = k.headers;
    r.credentials = k.flag;
    auto got = send(c, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpErrorKind::kInsecure);
    // The refusal must not quote the header's value, as error texts may be shown or logged.
    EXPECT_EQ(got.error().message.find("t0ken"), std::string::npos);
  }
  // No connection at all, not merely no request: the check comes before connecting.
  EXPECT_EQ(server.connections(), 0);

  // Loopback is the exception: the same header over plain http is sent there.
  HttpRequest loop;
  loop.url = server.url("/v1");
  loop.headers = {{"Authorization", "Bearer local"}};
  EXPECT_TRUE(send(c, loop));
}

TEST_F(HttpClientTest, UploadStreamsFromAFile) {
  HttpDouble server(
      [](const ReceivedRequest& r, Connection& c) { c.reply(200, std::to_string(r.body.size()) + " " + r.method); });
  auto dir = std::filesystem::temp_directory_path() / ("net-upload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which fits no power-of-two buffer size, so a block that
  // is lost, doubled or out of place changes the content and not just the length.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 31 % 251);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // client opens it.
  std::ofstream(dir / "up.bin", std::ios::binary) << content;
  auto c = client();
  HttpRequest r;
  r.method = "PUT";
  r.url = server.url("/blob");
  r.upload_file = dir / "up.bin";
  auto got = send(c, r);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, std::to_string(content.size()) + " PUT");
  EXPECT_EQ(server.received()[0].body, content);

  // An unreadable source has an error kind of its own, apart from failures of the network.
  r.upload_file = dir / "missing.bin";
  auto missing = send(c, r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HttpErrorKind::kUpload);
  std::filesystem::remove_all(dir);
}

TEST_F(HttpClientTest, TlsVerifiesTheChainAndTheName) {
  auto dir = std::filesystem::temp_directory_path() / ("net-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ca = doubles::make_test_ca(dir);
  ASSERT_TRUE(ca) << "openssl could not make a test CA";
  auto cert = doubles::make_server_cert(dir, *ca, {"localhost", "service.test"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  HttpDouble server([](const ReceivedRequest&, Connection& c) { c.reply(200, "secure"); }, *cert);
  auto port = std::to_string(server.port());

  {
    // Without the test CA the chain is unknown.
    ScopedEnv bundle("CURL_CA_BUNDLE", (dir / "none.pem").string());
    auto c = client();
    auto got = get(c, "https://localhost:" + port + "/");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpErrorKind::kTls) << got.error().message;
  }
  ScopedEnv bundle("CURL_CA_BUNDLE", ca->cert.string());
  auto c = client();
  auto ok = get(c, "https://localhost:" + port + "/");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "secure");

  // The certificate is checked against the name in the URL, while the pin just supplies the
  // address.
  auto named = client(std::move(ClientBuilder().pin("service.test", "127.0.0.1")));
  auto pinned = get(named, "https://service.test:" + port + "/");
  ASSERT_TRUE(pinned) << pinned.error().message;

  // The CA is known here and the server is the same, so nothing but the name can be the reason for
  // the refusal.
  auto wrong = client(std::move(ClientBuilder().pin("wrong.test", "127.0.0.1")));
  auto refused = get(wrong, "https://wrong.test:" + port + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::kTls) << refused.error().message;
  std::filesystem::remove_all(dir);
}

TEST_F(HttpClientTest, PinnedConnectionsAreKeptPerHostAndAddressOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("net-keep-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ca = doubles::make_test_ca(dir);
  ASSERT_TRUE(ca) << "openssl could not make a test CA";
  // One certificate covers both hosts, so a connection wrongly shared between them would pass TLS
  // and the requests would succeed: only the connection count gives it away.
  auto cert = doubles::make_server_cert(dir, *ca, {"one.test", "two.test"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  HttpDouble server([](const ReceivedRequest&, Connection& c) { c.reply(200, "kept"); }, *cert);
  ScopedEnv bundle("CURL_CA_BUNDLE", ca->cert.string());
  auto port = std::to_string(server.port());
  // Client and pin are made anew for each call, so a connection can be reused only if it is kept
  // somewhere that outlives the single client.
  auto pinned_get = [&](const std::string& host, const std::string& address) {
    auto c = client(std::move(ClientBuilder().pin(host, address)));
    return get(c, "https://" + host + ":" + port + "/");
  };

  // Each request has a client of its own, as the custom road makes them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pinned_get("one.test", "127.0.0.1")) << i;
  EXPECT_EQ(server.connections(), 1) << "one kept connection serves the same host and address";

  ASSERT_TRUE(pinned_get("two.test", "127.0.0.1"));
  EXPECT_EQ(server.connections(), 2) << "another host gets a connection of its own";

  // Nothing listens at 127.0.0.2: reusing the kept connection to
  // 127.0.0.1 would have answered.
  auto elsewhere = pinned_get("one.test", "127.0.0.2");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, HttpErrorKind::kConnect) << elsewhere.error().message;

  // Both hosts are asked again after the failed attempt: the count stays at 2, so that failure
  // cost neither of them its kept connection.
  ASSERT_TRUE(pinned_get("one.test", "127.0.0.1"));
  ASSERT_TRUE(pinned_get("two.test", "127.0.0.1"));
  EXPECT_EQ(server.connections(), 2);
  std::filesystem::remove_all(dir);
}

TEST_F(HttpClientTest, UpperCaseHttpProxyIsHonoured) {
  HttpDouble proxy([](const ReceivedRequest&, Connection& c) { c.reply(200, "via proxy"); });
  HttpDouble direct([](const ReceivedRequest&, Connection& c) { c.reply(200, "direct"); });
  // The lower-case variable and both bypass lists are cleared first, so settings of the machine
  // running the test cannot decide the route.
  ScopedEnv lower("http_proxy", nullptr);
  ScopedEnv none1("no_proxy", nullptr);
  ScopedEnv none2("NO_PROXY", nullptr);
  // libcurl itself reads http_proxy in lower case only, so the upper-case name works just because
  // the client sees to it.
  ScopedEnv upper("HTTP_PROXY", proxy.url(""));
  // The name is pinned, so going around the proxy needs no lookup either.
  auto c = client(std::move(ClientBuilder().pin("far.example.invalid", "127.0.0.1")));
  auto url = "http://far.example.invalid:" + std::to_string(direct.port()) + "/page";
  auto got = get(c, url);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "via proxy");
  ASSERT_EQ(proxy.received().size(), 1u);
  // A proxy gets the whole URL as the request target where a server would see "/page", which
  // proves that the client spoke to it as a proxy.
  EXPECT_EQ(proxy.received()[0].target, url);

  // The same client takes the other route now, so the bypass list is not fixed when the client is
  // built. The pin then leads to the direct server without a lookup.
  ScopedEnv bypass("NO_PROXY", std::string("far.example.invalid"));
  auto around = get(c, url);
  ASSERT_TRUE(around) << around.error().message;
  EXPECT_EQ(around->body, "direct");
  EXPECT_EQ(proxy.received().size(), 1u);
}

}  // namespace
}  // namespace tessivar::net
