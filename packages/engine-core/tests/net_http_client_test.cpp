#include "net/http_client.hpp"

#include "doubles/http_double.hpp"
#include "run_coro.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

// GCC 12 false positive on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessivar::net {
namespace {

using boost::asio::awaitable;
using doubles::Connection;
using doubles::HttpDouble;
using doubles::ReceivedRequest;
using namespace std::chrono_literals;
using testing::run_coro;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClient client(ClientBuilder b = {}) { return *b.build(io.get_executor()); }
  Result<HttpResponse, HttpError> send(HttpClient& c, HttpRequest r) {
    return *run_coro(io, c.send(std::move(r)));
  }
  Result<HttpResponse, HttpError> get(HttpClient& c, std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return send(c, std::move(r));
  }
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

TEST_F(HttpClientTest, BufferedBodyCapIsItsOwnError) {
  HttpDouble server([](const ReceivedRequest& r, Connection& c) {
    c.reply(200, std::string(r.target == "/big" ? 1001 : 1000, 'x'));
  });
  auto c = client(std::move(ClientBuilder().max_body(1000)));
  auto exact = get(c, server.url("/exact"));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 1000u);
  auto big = get(c, server.url("/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HttpErrorKind::kTooLarge);
}

TEST_F(HttpClientTest, StreamingSlowReaderHoldsTheServerBack) {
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
    for (int n = 0;; ++n) {
      if (n == 10) {
        consumed_before_pause = total;
        co_await sleep_for(700ms);
        written_while_paused = server.bytes_written();
      }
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
  EXPECT_GT(consumed_before_pause, 0u);
  // While the reader slept the server could only fill the socket buffers
  // and our bounded queue; without back-pressure it would have sent it all.
  EXPECT_LT(written_while_paused - consumed_before_pause, 16u << 20)
      << "written " << written_while_paused << " consumed " << consumed_before_pause;
}

}  // namespace
}  // namespace tessivar::net
