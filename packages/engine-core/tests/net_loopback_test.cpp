// The loopback calls against an HTTP double on a free port: kept connections
// used again, a kept connection the service closed replaced without failing
// the call, a fresh one that gets no answer failing as it is, and a probe
// whose connection met itself counted as nothing listening.
#include "net/loopback_get.hpp"
#include "net/loopback_post.hpp"

#include "doubles/http_double.hpp"
#include "support/free_port.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tessivar::net {
namespace {

using namespace std::chrono_literals;

class LoopbackTest : public ::testing::Test {
 protected:
  ~LoopbackTest() override { loopback_forget(service.port()); }

  Result<HttpResponse, HttpError> send(std::string target) {
    boost::asio::io_context io;
    auto answer = testing::run_coro(io, loopback_send(service.port(), std::move(target), {}, "{}"));
    if (!answer) return Err(HttpError{HttpErrorKind::kTransfer, "still waiting"});
    return std::move(*answer);
  }

  // Each request counts; the handler decides by the count what to do.
  std::atomic<int> seen{0};
  std::atomic<int> silent_at{0};   // this request is closed without an answer
  std::atomic<int> closing_at{0};  // this request's answer is the connection's last
  doubles::HttpDouble service{[this](const doubles::ReceivedRequest& r, doubles::Connection& c) {
    int n = ++seen;
    if (n == silent_at) return c.close_after();
    if (n == closing_at) c.close_after();
    c.reply(200, r.target, {{"Content-Type", "text/plain"}});
  }};
};

TEST_F(LoopbackTest, KeptConnectionsCarryTheNextCalls) {
  for (const char* target : {"/a", "/b", "/c"}) {
    auto answer = send(target);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, target);
  }
  EXPECT_EQ(service.connections(), 1);
  EXPECT_EQ(loopback_kept(service.port()), 1u);
}

TEST_F(LoopbackTest, AKeptConnectionTheServiceClosedIsReplaced) {
  // Closed after its answer (seen before the reuse), or closed on the next
  // request without an answer (seen only when no answer comes).
  const struct {
    const char* name;
    int closing_at;
    int silent_at;
    int requests_seen;
  } cases[] = {
      {"closed while kept", 1, 0, 2},
      {"closed instead of answering", 0, 2, 3},
  };
  for (const auto& c : cases) {
    loopback_forget(service.port());
    seen = 0;
    closing_at = c.closing_at;
    silent_at = c.silent_at;
    int before = service.connections();
    ASSERT_TRUE(send("/first")) << c.name;
    // The double's close takes a moment to reach our side.
    std::this_thread::sleep_for(50ms);
    auto answer = send("/second");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    EXPECT_EQ(answer->body, "/second") << c.name;
    EXPECT_EQ(seen, c.requests_seen) << c.name;
    EXPECT_EQ(service.connections() - before, 2) << c.name;
  }
}

TEST_F(LoopbackTest, AFreshConnectionWithoutAnAnswerFails) {
  silent_at = 1;
  auto answer = send("/once");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpErrorKind::kTransfer);
  EXPECT_EQ(seen, 1) << "a request that may have been taken is not sent again";
  EXPECT_EQ(loopback_kept(service.port()), 0u);
}

TEST_F(LoopbackTest, AStreamDroppedBeforeItsEndClosesItsConnection) {
  boost::asio::io_context io;
  auto opened = testing::run_coro(io, loopback_post(service.port(), "/left", {}, ""));
  ASSERT_TRUE(opened && *opened);
  opened.reset();
  EXPECT_EQ(loopback_kept(service.port()), 0u);
}

// Bound to P and connected to 127.0.0.1:P with nothing listening, a socket
// meets itself; the kernel can pick such a local port by itself for a target
// in its range for outgoing connections. The probe must call that "nothing
// listens" and let the port go at once.
TEST(LoopbackSelfConnect, AConnectionThatMetItselfIsNothingListening) {
  std::uint16_t port = testing::claim_free_port();
  ASSERT_NE(port, 0);
  boost::asio::io_context io;
  auto probed = testing::run_coro(io, loopback_get_status_from(port, port, "/api/version", 800ms));
  ASSERT_TRUE(probed);
  EXPECT_FALSE(probed->has_value());
  boost::asio::ip::tcp::acceptor listener(io);
  boost::system::error_code ec;
  listener.open(boost::asio::ip::tcp::v4(), ec);
  listener.bind({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_FALSE(ec) << "the port is free again for its service: " << ec.message();
}

}  // namespace
}  // namespace tessivar::net
