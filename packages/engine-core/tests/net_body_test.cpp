// A body read within a deadline and a size cap, against a loopback server:
// each refusal is told apart, and the cap either fails or truncates.
#include "net/body.hpp"

#include "doubles/http_double.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace tessivar::net {
namespace {

using doubles::Connection;
using doubles::HttpDouble;
using doubles::ReceivedRequest;
using std::chrono::milliseconds;

// Holds the exchange open until the double stops or the time is up.
void stall(Connection& c, milliseconds limit) {
  // The wait is cut into 10 ms sleeps so that a stopping double is noticed soon and need not sit
  // out the whole limit.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!c.stopping() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
}

HttpDouble server() {
  return HttpDouble([](const ReceivedRequest& r, Connection& c) {
    if (r.target == "/missing") c.reply(404, "gone");
    if (r.target == "/small") c.reply(200, "0123456789");
    // The length is above what 64 bits hold, and a single byte follows, so the refusal must come
    // from the header and not from counting bytes.
    if (r.target == "/announced") c.write("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nx");
    if (r.target == "/streamed") {
      c.start_chunked(200);
      // Four chunks of four bytes make 16 with no length announced: a cap of 15 can be found
      // broken only while reading.
      for (int i = 0; i < 4; ++i) c.chunk("abcd");
      c.end_chunked();
    }
    if (r.target == "/silent") stall(c, milliseconds(3000));
    if (r.target == "/stalls") {
      // The head and two bytes arrive before the stall, so the deadline strikes in the body;
      // "/silent" sends nothing and fails before any answer.
      c.start_chunked(200);
      c.chunk("ab");
      stall(c, milliseconds(3000));
    }
    c.close_after();
  });
}

struct Fetch {
  boost::asio::io_context io;
  Result<std::string, BodyError> get(const std::string& url, BodyLimits limits) {
    // The coroutine takes its arguments by value and captures nothing, so all it uses lives in its
    // own frame while it is suspended.
    auto task = [](std::string url, BodyLimits limits) -> boost::asio::awaitable<Result<std::string, BodyError>> {
      auto client = ClientBuilder().build(co_await boost::asio::this_coro::executor);
      if (!client) co_return Err(BodyError{BodyFault::kNoAnswer, false, client.error().message});
      HttpRequest request;
      request.url = std::move(url);
      co_return co_await fetch_body(*client, std::move(request), limits);
    };
    return *testing::run_coro(io, task(url, limits));
  }
};

TEST(NetBody, EachRefusalIsToldApart) {
  HttpDouble d = server();
  Fetch f;
  // A deadline is a point in time, so each case asks for a new one; 400 ms is well short of the
  // 3000 ms stalls.
  auto soon = [] { return std::chrono::steady_clock::now() + milliseconds(400); };
  struct Case {
    const char* path;
    std::size_t cap;
    BodyFault fault;
    bool timed_out;
    const char* message;
  };
  const Case cases[] = {
      {"/missing", 100, BodyFault::kStatus, false, "404 Not Found"},
      {"/announced", 100, BodyFault::kTooLarge, false, ""},
      {"/streamed", 15, BodyFault::kTooLarge, false, ""},
      {"/silent", 100, BodyFault::kNoAnswer, true, ""},
      {"/stalls", 100, BodyFault::kBody, true, ""},
  };
  for (const auto& c : cases) {
    auto body = f.get(d.url(c.path), {soon(), c.cap});
    ASSERT_FALSE(body) << c.path;
    EXPECT_EQ(body.error().fault, c.fault) << c.path;
    EXPECT_EQ(body.error().timed_out, c.timed_out) << c.path;
    EXPECT_EQ(body.error().message, c.message) << c.path;
  }
  // This needs nothing listening on port 9: a refused connection is also kNoAnswer, and only
  // timed_out and the message tell it from a silent server.
  auto refused = f.get("http://127.0.0.1:9/", {soon(), 100});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, BodyFault::kNoAnswer);
  EXPECT_FALSE(refused.error().timed_out);
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(NetBody, TheCapFailsOrTruncates) {
  HttpDouble d = server();
  Fetch f;
  EXPECT_EQ(*f.get(d.url("/small"), {std::nullopt, 10}), "0123456789");
  EXPECT_EQ(*f.get(d.url("/streamed"), {std::nullopt, 16}), "abcdabcdabcdabcd");
  // The cap is inclusive: ten bytes pass under 10 and fail under 9.
  EXPECT_EQ(f.get(d.url("/small"), {std::nullopt, 9}).error().fault, BodyFault::kTooLarge);
  // The third member turns the failure into a cut at the cap, even inside a chunk: "abcd" and then
  // "ab" of the next.
  EXPECT_EQ(*f.get(d.url("/streamed"), {std::nullopt, 6, true}), "abcdab");
}

}  // namespace
}  // namespace tessivar::net
