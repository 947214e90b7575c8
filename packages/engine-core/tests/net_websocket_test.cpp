// The websocket client against the scripted double and against an
// independent server (the ws package of npm): the handshake, messages both
// ways, pings and pongs, the three endings, TLS checks, the loopback rule
// for plain ws://, the connect limit.
#include "net/websocket.hpp"

#include "doubles/http_double.hpp"
#include "doubles/test_ca.hpp"
#include "doubles/ws_double.hpp"
#include "support/free_port.hpp"
#include "support/run_coro.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using doubles::WsDouble;
using doubles::WsReceived;
using Kind = WsEvent::Kind;

class WsClient : public ::testing::Test {
 protected:
  void TearDown() override {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs `task` on the client's own threads; nothing when it took too long.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
    auto future = asio::co_spawn(io_, testing::boxed(std::move(task)), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  std::optional<WsConnection> connect(const std::string& url, WsConnectOptions options = {}) {
    auto opened = run(ws_connect(url, options));
    if (!opened || !*opened) {
      ADD_FAILURE() << "connect to " << url << ": " << (opened ? opened->error().message : "timed out");
      return std::nullopt;
    }
    return std::move(**opened);
  }
  std::string refusal(const std::string& url, WsConnectOptions options = {}) {
    auto opened = run(ws_connect(url, options));
    if (!opened) return "timed out";
    if (*opened) return "connected";
    return opened->error().message;
  }
  WsEvent next(WsReader& reader) { return run(reader.next()).value_or(WsEvent{Kind::kFailed, "no event", {}}); }
  Status<std::string> send(WsWriter& writer, WsFrame frame) {
    return run(writer.send(std::move(frame))).value_or(Status<std::string>(Err(std::string("timed out"))));
  }
  std::string ws_url(const WsDouble& d, const std::string& path = "/ws") {
    return "ws://127.0.0.1:" + std::to_string(d.port()) + path;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
};

TEST_F(WsClient, HandshakeCarriesOnlyWhatTheUpgradeNeeds) {
  WsDouble relay;
  ASSERT_TRUE(relay.ok());
  auto c = connect(ws_url(relay, "/ws"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(relay.wait_connections(1));
  auto hs = relay.handshake(0);
  EXPECT_EQ(hs.target, "/ws");
  EXPECT_EQ(hs.header("Host"), "127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(hs.header("Upgrade"), "websocket");
  EXPECT_EQ(hs.header("Sec-WebSocket-Version"), "13");
  for (const char* absent : {"User-Agent", "Authorization", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"})
    EXPECT_EQ(hs.header(absent), "") << absent;
}

TEST_F(WsClient, MessagesBothWaysAndPingsAnswered) {
  WsDouble relay;
  auto c = connect(ws_url(relay));
  ASSERT_TRUE(c && relay.wait_connections(1));

  // A chat body of 12 MiB fits within the message limit.
  const std::string big(12 * 1024 * 1024 + 7, 'b');
  ASSERT_TRUE(send(c->writer, {WsFrame::Kind::kText, "{\"type\":\"hello\"}", {}}).ok());
  ASSERT_TRUE(send(c->writer, {WsFrame::Kind::kBinary, big, {}}).ok());
  ASSERT_TRUE(send(c->writer, {WsFrame::Kind::kPing, "are you there", {}}).ok());
  ASSERT_TRUE(testing::eventually([&] { return relay.received(0).size() >= 3; }));
  auto got = relay.received(0);
  EXPECT_EQ(got[0].kind, WsReceived::Kind::kText);
  EXPECT_EQ(got[0].data, "{\"type\":\"hello\"}");
  EXPECT_EQ(got[1].kind, WsReceived::Kind::kBinary);
  EXPECT_EQ(got[1].size, big.size());
  EXPECT_EQ(got[2].kind, WsReceived::Kind::kPing);
  EXPECT_EQ(got[2].data, "are you there");

  const std::uint64_t heard = c->reader.heard();
  relay.ping(0, "payload-1");
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& r : relay.received(0)) {
      if (r.kind == WsReceived::Kind::kPong && r.data == "payload-1") return true;
    }
    return false;
  }));
  // The pong of our own ping, and the relay's ping, were both heard.
  EXPECT_GE(c->reader.heard(), heard + 1);

  relay.send_text(0, "first");
  relay.send_binary(0, big);
  auto first = next(c->reader);
  EXPECT_EQ(first.kind, Kind::kText);
  EXPECT_EQ(first.data, "first");
  auto second = next(c->reader);
  EXPECT_EQ(second.kind, Kind::kBinary);
  EXPECT_EQ(second.data.size(), big.size());
}

TEST_F(WsClient, ThreeEndingsEachRepeated) {
  struct Case {
    const char* name;
    std::function<void(WsDouble&)> end;
    Kind kind;
    std::string data;
    std::optional<std::uint16_t> code;
  };
  const std::vector<Case> cases = {
      {"close with a code", [](WsDouble& d) { d.close(0, 4001, "going away now"); }, Kind::kClosed, "going away now",
       4001},
      {"close without a code", [](WsDouble& d) { d.close(0, std::nullopt); }, Kind::kClosed, "", std::nullopt},
      {"dropped", [](WsDouble& d) { d.drop(0); }, Kind::kEnded, "", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WsDouble relay;
    auto c = connect(ws_url(relay));
    ASSERT_TRUE(c && relay.wait_connections(1));
    k.end(relay);
    for (int i = 0; i < 2; ++i) {
      auto e = next(c->reader);
      EXPECT_EQ(e.kind, k.kind);
      EXPECT_EQ(e.data, k.data);
      EXPECT_EQ(e.close_code, k.code);
    }
  }

  // A read error: a message past the limit, with the library's words.
  WsDouble relay;
  WsConnectOptions small;
  small.message_limit = 1024;
  auto c = connect(ws_url(relay), small);
  ASSERT_TRUE(c && relay.wait_connections(1));
  relay.send_text(0, std::string(2048, 'x'));
  auto e = next(c->reader);
  EXPECT_EQ(e.kind, Kind::kFailed);
  EXPECT_FALSE(e.data.empty());
  EXPECT_EQ(next(c->reader).data, e.data);
}

// A peer that sends a frame the library refuses and then goes silent never
// answers the close frame sent in reply: the failure is told at once all
// the same, and the writing half fails rather than waiting behind it.
TEST_F(WsClient, ABadFrameFromAPeerGoneSilentFailsAtOnce) {
  WsDouble relay;
  auto c = connect(ws_url(relay));
  ASSERT_TRUE(c && relay.wait_connections(1));
  relay.stop_reading(0);
  relay.send_raw(0, WsDouble::text_frame("not \xff utf-8"));
  auto e = next(c->reader);
  EXPECT_EQ(e.kind, Kind::kFailed);
  EXPECT_EQ(e.data, "The WebSocket frame payload was not valid utf8");
  EXPECT_FALSE(send(c->writer, {WsFrame::Kind::kText, "late", {}}).ok());
}

// A close of ours to a peer that never answers it ends at the close limit.
TEST_F(WsClient, ACloseToASilentPeerEndsAtTheLimit) {
  WsDouble relay;
  auto c = connect(ws_url(relay));
  ASSERT_TRUE(c && relay.wait_connections(1));
  relay.stop_reading(0);
  auto closed = run(c->writer.send({WsFrame::Kind::kClose, "bye", 1000}), kWsCloseLimit + 20s);
  ASSERT_TRUE(closed) << "the close still waits";
  EXPECT_FALSE(closed->ok());
  EXPECT_TRUE(next(c->reader).ending());
}

TEST_F(WsClient, ClosesWithAndWithoutACode) {
  WsDouble relay;
  std::size_t index = 0;
  for (std::optional<std::uint16_t> code : {std::optional<std::uint16_t>(1000), std::optional<std::uint16_t>()}) {
    auto c = connect(ws_url(relay));
    ASSERT_TRUE(c && relay.wait_connections(index + 1));
    EXPECT_TRUE(send(c->writer, {WsFrame::Kind::kClose, code ? "done" : "", code}).ok());
    ASSERT_TRUE(testing::eventually([&] { return relay.ended(index); }));
    auto got = relay.received(index);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().kind, WsReceived::Kind::kClose);
    EXPECT_EQ(got.back().close_code, code);
    EXPECT_EQ(got.back().data, code ? "done" : "");
    ++index;
  }
}

TEST_F(WsClient, DroppingTheReaderEndsTheConnection) {
  WsDouble relay;
  auto c = connect(ws_url(relay));
  ASSERT_TRUE(c && relay.wait_connections(1));
  WsWriter writer = c->writer;
  { WsReader gone = std::move(c->reader); }
  ASSERT_TRUE(testing::eventually([&] { return relay.ended(0); }));
  EXPECT_FALSE(send(writer, {WsFrame::Kind::kText, "late", {}}).ok());
}

TEST_F(WsClient, TlsChecksTheCertificateAndTheName) {
  const auto* ca = doubles::shared_test_ca();
  ASSERT_NE(ca, nullptr);
  testing::ScopedEnv trust("SSL_CERT_FILE", ca->cert.string());

  WsDouble named(std::vector<std::string>{"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(named.ok());
  std::size_t index = 0;
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto c = connect("wss://" + host + ":" + std::to_string(named.port()) + "/ws");
    ASSERT_TRUE(c && named.wait_connections(index + 1)) << host;
    named.send_text(index++, "over tls");
    EXPECT_EQ(next(c->reader).data, "over tls");
  }

  WsDouble other(std::vector<std::string>{"relay.other.test"}, {});
  ASSERT_TRUE(other.ok());
  std::string why = refusal("wss://127.0.0.1:" + std::to_string(other.port()) + "/ws");
  EXPECT_NE(why.find("certificate verify failed"), std::string::npos) << why;
  EXPECT_EQ(other.connections(), 0u);

  // Without the test CA the system store does not know the double.
  testing::ScopedEnv untrusted("SSL_CERT_FILE", "/nonexistent");
  why = refusal("wss://localhost:" + std::to_string(named.port()) + "/ws");
  EXPECT_NE(why.find("certificate verify failed"), std::string::npos) << why;
}

TEST_F(WsClient, RefusesPlainTextOffThisMachineAndOtherAddresses) {
  struct Case {
    std::string url;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"ws://relay.example.com/ws", "only to this computer"},
      {"ws://10.0.0.1:9/ws", "only to this computer"},
      {"http://127.0.0.1:9/ws", "not a websocket address"},
      {"ws://[::1", "invalid address"},
  };
  for (const Case& k : cases) {
    std::string why = refusal(k.url);
    EXPECT_NE(why.find(k.says), std::string::npos) << k.url << ": " << why;
  }
  // Loopback by name is allowed (and here nothing listens).
  EXPECT_NE(refusal("ws://localhost:9/ws"), "connected");
}

// An upgrade turned down or answered with something else than a websocket
// is told in words naming the service, never the library's sentence.
TEST_F(WsClient, AFailedUpgradeNamesTheServiceAndWhatItAnswered) {
  WsDouble declining;
  declining.decline_upgrades(403);
  WsConnectOptions relay;
  relay.service = "the phone relay";
  EXPECT_EQ(refusal(ws_url(declining), relay), "the phone relay turned the connection down (HTTP 403).");
  EXPECT_EQ(refusal(ws_url(declining)), "the service turned the connection down (HTTP 403).");
  // A 101 without the websocket's accept key.
  doubles::HttpDouble half([](const doubles::ReceivedRequest&, doubles::Connection& c) {
    c.reply(101, "", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
  });
  EXPECT_EQ(refusal("ws://127.0.0.1:" + std::to_string(half.port()) + "/ws", relay),
            "the phone relay did not open the connection.");
}

TEST_F(WsClient, TheConnectLimitCoversAPeerThatNeverAnswers) {
  // Reads the upgrade request and never answers it.
  doubles::HttpDouble silent([](const doubles::ReceivedRequest&, doubles::Connection& c) {
    while (!c.stopping()) std::this_thread::sleep_for(10ms);
  });
  WsConnectOptions options;
  options.limit = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto opened = run(ws_connect("ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws", options));
  ASSERT_TRUE(opened && !*opened);
  EXPECT_EQ(opened->error(), (Failure{FailureKind::unavailable, std::string(kWsTimedOut), "Connection timed out"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(silent.received().size(), 1u);
}

TEST_F(WsClient, AgreesWithAnIndependentServer) {
  const std::uint16_t port = testing::claim_free_port();
  std::future<testing::NodeRun> server = std::async(std::launch::async, [port] {
    return testing::run_node(TESSIVAR_WS_NODE_DIR, "check.js", {{"WS_PORT", std::to_string(port)}});
  });
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  std::optional<WsConnection> c;
  for (int i = 0; i < 200 && !c; ++i) {
    auto opened = run(ws_connect(url + "/check"));
    if (opened && *opened) c.emplace(std::move(**opened));
    else std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(c) << "the ws server did not start";

  auto joined = next(c->reader);
  EXPECT_EQ(joined.data, "hello fragmented world");
  EXPECT_TRUE(send(c->writer, {WsFrame::Kind::kText, joined.data, {}}).ok());
  auto binary = next(c->reader);  // sent after our pong of its ping
  EXPECT_EQ(binary.kind, Kind::kBinary);
  EXPECT_EQ(binary.data.size(), 70000u);
  EXPECT_TRUE(send(c->writer, {WsFrame::Kind::kBinary, binary.data, {}}).ok());
  EXPECT_EQ(next(c->reader).data, "ping me");
  EXPECT_TRUE(send(c->writer, {WsFrame::Kind::kPing, "c-9", {}}).ok());
  EXPECT_TRUE(send(c->writer, {WsFrame::Kind::kText, "pinged", {}}).ok());
  auto closed = next(c->reader);
  EXPECT_EQ(closed.kind, Kind::kClosed);
  EXPECT_EQ(closed.close_code, 4001);
  EXPECT_EQ(closed.data, "done");

  for (std::optional<std::uint16_t> code : {std::optional<std::uint16_t>(4002), std::optional<std::uint16_t>()}) {
    auto again = connect(url + "/again");
    ASSERT_TRUE(again);
    EXPECT_TRUE(send(again->writer, {WsFrame::Kind::kClose, code ? "bye" : "", code}).ok());
  }
  testing::NodeRun verdict = server.get();
  EXPECT_TRUE(verdict.ok) << verdict.out;
}

}  // namespace
}  // namespace tessivar::net
