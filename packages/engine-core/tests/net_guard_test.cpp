/*
 * Checks which hosts count as loopback, what the connection log records and how a host policy
 * refuses a connection. Log and policy are shared by the whole process, so the fixture empties the
 * one before each test and removes the other after it. Some tests call check_host or check_url
 * directly; the others run a client from client_builder against a loopback double, where redirect
 * targets pass through the same check and show up in the same log.
 */
#include "net/guard.hpp"

#include "doubles/http_double.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace tessivar::net_guard {
namespace {

using doubles::Connection;
using doubles::HttpDouble;
using doubles::ReceivedRequest;

// Log and policy outlive a single test. Entries left over would upset the exact log sizes expected
// below, and a policy left installed would go on refusing hosts and could call into locals of a
// finished test.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_connection_log(); }
  void TearDown() override { set_host_policy(nullptr); }
};

TEST_F(GuardTest, LoopbackTable) {
  // An IPv4 address must be four plain decimal parts starting with 127, so "127.1" and the octal
  // form fail, and so does the IPv4-mapped IPv6 form. Names match "localhost" itself or a
  // ".localhost" ending, which is why "mylocalhost" fails. Brackets are dropped even when doubled.
  struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"api.localhost", true},
      {"[::1]", true},
      {"::1", true},
      {"[[::1]]", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"0:0:0:0:0:0:0:1", true},
      {"", false},
      {"[]", false},
      {"127.example.com", false},
      {"127.0.0.1.nip.io", false},
      {"127.1", false},
      {"0177.0.0.1", false},
      {"128.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback(c.host), c.loopback) << c.host;
}

TEST_F(GuardTest, LoopbackPassesUnloggedOthersAreLogged) {
  for (const char* h : {"localhost", "LOCALHOST", "api.localhost", "[::1]", "::1", "127.0.0.1"})
    EXPECT_TRUE(check_host(h, kWebPage)) << h;
  EXPECT_TRUE(connection_log().empty());

  EXPECT_TRUE(check_host("127.example", kModelDownload));
  // An empty host is no loopback host: it passes without a policy but leaves an entry.
  EXPECT_TRUE(check_host("", kReleaseCheck));
  auto log = connection_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "127.example");
  EXPECT_EQ(log[0].purpose, "Model download");
  EXPECT_TRUE(log[0].allowed);
  EXPECT_GT(log[0].at, 1'600'000'000'000u);
  EXPECT_EQ(log[1].host, "");
  EXPECT_EQ(log[1].purpose, "Release check");
}

TEST_F(GuardTest, LogKeepsTheNewest300) {
  // One entry more than the log holds, so host0 is pushed out and host1 becomes the oldest.
  for (int i = 0; i < 301; ++i) ASSERT_TRUE(check_host("host" + std::to_string(i) + ".example", kWebPage));
  auto log = connection_log();
  ASSERT_EQ(log.size(), kLogCapacity);
  EXPECT_EQ(log.front().host, "host1.example");
  EXPECT_EQ(log.back().host, "host300.example");
}

TEST_F(GuardTest, PolicySeesLowerCaseRefusalShowsHostAsPassed) {
  // Records what the policy was asked, which shows the lower-casing that neither the message nor
  // the log reveals.
  std::string asked;
  set_host_policy(std::make_shared<HostPolicy>([&](const std::string& h) {
    asked = h;
    return h != "blocked.example";
  }));
  auto refused = check_host("BLOCKED.Example", kModelEndpoint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(asked, "blocked.example");
  EXPECT_EQ(refused.error(), "This app does not connect to BLOCKED.Example. The connection was blocked.");
  auto log = connection_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].host, "BLOCKED.Example");
  EXPECT_FALSE(log[0].allowed);

  // Emptied so that a call to the policy for localhost would leave a trace.
  asked.clear();
  EXPECT_TRUE(check_host("localhost", kWebPage));
  EXPECT_EQ(asked, "") << "loopback hosts never reach the policy";
}

TEST_F(GuardTest, CheckUrl) {
  auto bad = check_url("example.com/page", kWebPage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid address: relative URL without a base");
  EXPECT_TRUE(check_url("http://[::1]:8080/x", kWebPage));
  EXPECT_TRUE(connection_log().empty());

  // Here the log has lower case because the host is taken from the parsed URL; check_host alone
  // logs the text as passed. The trailing dot and the IPv6 brackets stay.
  EXPECT_TRUE(check_url("HTTPS://Docs.EXAMPLE.com./a", kImagePackDownload));
  EXPECT_TRUE(check_url("http://[2001:DB8::1]/", kImagePackDownload));
  auto log = connection_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "docs.example.com.");
  EXPECT_EQ(log[1].host, "[2001:db8::1]");
  EXPECT_EQ(log[1].purpose, "Image pack download");
}

TEST_F(GuardTest, GuardedClientFollowsNineRedirectsAndRefusesTheTenth) {
  // /chain/<limit>/<n> redirects to n+1 until n reaches limit.
  HttpDouble server([](const ReceivedRequest& r, Connection& c) {
    // Skips the seven characters of "/chain/": "/chain/9/0" leaves "9/0", so limit is 9 and n is
    // 0.
    auto rest = r.target.substr(7);
    int limit = std::stoi(rest.substr(0, rest.find('/')));
    int n = std::stoi(rest.substr(rest.find('/') + 1));
    if (n < limit) c.redirect(302, "/chain/" + std::to_string(limit) + "/" + std::to_string(n + 1));
    else c.reply(200, "end of chain");
  });
  boost::asio::io_context io;
  auto client = client_builder(kDarovoTelegram).build(io.get_executor());
  ASSERT_TRUE(client);

  auto nine = testing::run_coro(io, client->get(server.url("/chain/9/0")));
  // Two layers to test: the outer one is empty when the coroutine timed out, the inner one holds
  // the response or the error.
  ASSERT_TRUE(nine && *nine) << (nine ? nine->error().message : "timed out");
  EXPECT_EQ((*nine)->body, "end of chain");
  EXPECT_EQ((*nine)->url, server.url("/chain/9/9"));

  auto ten = testing::run_coro(io, client->get(server.url("/chain/10/0")));
  ASSERT_TRUE(ten);
  ASSERT_FALSE(*ten);
  EXPECT_EQ(ten->error().kind, net::HttpErrorKind::kRedirectRefused);
  EXPECT_EQ(ten->error().message, "Too many redirects.");
  // Nine redirects and the final page make ten requests. The second chain also makes ten, 0 to 9,
  // since the tenth redirect is refused before its target is asked.
  EXPECT_EQ(server.received().size(), 10u + 10u);
  EXPECT_TRUE(connection_log().empty()) << "loopback hops are not logged";
}

TEST_F(GuardTest, RedirectTargetsAreCheckedWithTheBuildersPurpose) {
  set_host_policy(std::make_shared<HostPolicy>([](const std::string& h) { return h != "evil.example"; }));
  HttpDouble server([](const ReceivedRequest& r, Connection& c) {
    if (r.target == "/to-evil") c.redirect(302, "http://EVIL.example/x");
    else c.redirect(302, "mailto:someone@example.com");
  });
  boost::asio::io_context io;
  auto client = client_builder(kReleaseCheck).build(io.get_executor());
  ASSERT_TRUE(client);
  auto evil = testing::run_coro(io, client->get(server.url("/to-evil")));
  ASSERT_TRUE(evil);
  ASSERT_FALSE(*evil);
  EXPECT_EQ(evil->error().message, "This app does not connect to evil.example. The connection was blocked.");

  // A target without a host is put to the check with the empty host; the
  // hop then fails in the client, which reads only http and https.
  auto hostless = testing::run_coro(io, client->get(server.url("/to-mail")));
  ASSERT_TRUE(hostless);
  EXPECT_FALSE(*hostless);
  // The first requests go to the loopback double and are not logged, so the two entries are the
  // redirect targets. The host is in lower case, as it comes from the parsed target.
  auto log = connection_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "evil.example");
  EXPECT_EQ(log[0].purpose, "Release check");
  EXPECT_FALSE(log[0].allowed);
  EXPECT_EQ(log[1].host, "");
  EXPECT_TRUE(log[1].allowed);
}

}  // namespace
}  // namespace tessivar::net_guard
