// The event stream over a real socket: first bytes, other apps' events,
// keep-alive, lag, counts of connected apps and connections, HEAD, and a
// client that closes.
#include "api/app_state.hpp"
#include "support/started_child.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace tessivar::testing {
namespace {

// Gives the request as raw text for a Connection, whose read_until can take a reply that has no
// end piece by piece.
std::string events_request(const std::string& secret, std::uint16_t port) {
  return render({"GET", "/engine/v1/events", secret, {}, {}, {}}, port);
}

class EventStreamTest : public ::testing::Test {
 protected:
  // Runs once the members below are built, so the engine already exists when the 300 ms interval
  // is set, but no stream has been opened yet.
  void SetUp() override { ::setenv("TESSIVAR_TEST_SSE_KEEPALIVE_MS", "300", 1); }
  void TearDown() override { ::unsetenv("TESSIVAR_TEST_SSE_KEEPALIVE_MS"); }

  TestEngine engine;
  std::string hub = engine.add_client("hub");
  std::string quodex = engine.add_client("quodex");
};

TEST_F(EventStreamTest, HelloThenOwnAppConnected) {
  Connection c(engine.port());
  c.send(events_request(hub, engine.port()));
  std::string head = c.read_until("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("cache-control: no-cache"), std::string::npos);
  // The stream has no end known in advance, so it is sent in chunks without a length.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  // Each read stops at a blank line, the end of one frame: the first takes hello, the second
  // app.connected.
  std::string frames = c.read_until("\n\n");
  frames += c.read_until("\n\n");
  // Chunk framing sits between the frames; the frames themselves are exact.
  EXPECT_NE(frames.find("event: hello\ndata: {\"api\":1,\"version\":\"0.1.32\"}\n\n"), std::string::npos);
  EXPECT_NE(frames.find("event: app.connected\ndata: {\"kind\":\"app.connected\",\"at\":"), std::string::npos);
  // Checked apart from the start of the frame because the time between them changes from run to
  // run.
  EXPECT_NE(frames.find(",\"data\":{\"app\":\"hub\"}}\n\n"), std::string::npos);
  EXPECT_LT(frames.find("hello"), frames.find("app.connected"));
}

TEST_F(EventStreamTest, SeesOtherAppsAndPublishedEvents) {
  Connection a(engine.port());
  a.send(events_request(hub, engine.port()));
  // Waiting for its own event proves that `a` is subscribed before `b` connects; without it, the
  // event for quodex could go out too early to be seen.
  a.read_until("\"app\":\"hub\"}}\n\n");
  Connection b(engine.port());
  b.send(events_request(quodex, engine.port()));
  std::string got = a.read_until("\"app\":\"quodex\"}}\n\n");
  EXPECT_NE(got.find("event: app.connected"), std::string::npos);

  runtime::publish(engine.state().events, "llm.changed", nlohmann::json{{"b", 1}, {"a", "x"}});
  got = a.read_until("}}\n\n");
  EXPECT_NE(got.find("event: llm.changed\ndata: {\"kind\":\"llm.changed\",\"at\":"), std::string::npos);
  // The data was given as b, then a, but nlohmann's object sorts its keys, so a is printed first.
  EXPECT_NE(got.find(",\"data\":{\"a\":\"x\",\"b\":1}}"), std::string::npos);
}

TEST_F(EventStreamTest, KeepAliveAfterSilence) {
  Connection c(engine.port());
  c.send(events_request(hub, engine.port()));
  // Reads past the opening events, so that the wait below starts from silence.
  c.read_until("\"app\":\"hub\"}}\n\n");
  auto start = std::chrono::steady_clock::now();
  std::string got = c.read_until(":\n\n", std::chrono::seconds(3));
  auto waited = std::chrono::steady_clock::now() - start;
  // The line break before the colon ends the chunk's size line, so the keep-alive is a chunk of
  // its own. A line starting with a colon is a comment in an event stream, which clients ignore.
  EXPECT_NE(got.find("\r\n:\n\n"), std::string::npos);
  // Less than the 300 ms interval, because the clock here starts only after the last event has
  // been received.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  // An event pushes the next keep-alive out.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  runtime::publish(engine.state().events, "gpu", nlohmann::json::object());
  start = std::chrono::steady_clock::now();
  got = c.read_until("event: gpu");
  got = c.read_until(":\n\n", std::chrono::seconds(3));
  // Had the event not restarted the interval, the next keep-alive would come about 150 ms after
  // it, as 150 ms had already passed, and this would fail. Reading up to the gpu event first makes
  // sure the colon found comes after it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST_F(EventStreamTest, LaggingStreamSkipsAndGoesOn) {
  Connection c(engine.port());
  c.send(events_request(hub, engine.port()));
  c.read_until("\"app\":\"hub\"}}\n\n");
  // Publish faster than the stream can be read; a reader that lags skips.
  for (int i = 0; i < 600; ++i) runtime::publish(engine.state().events, "t", nlohmann::json{{"i", i}});
  // An end mark: once it arrives, whatever the stream was going to deliver before it has been
  // read.
  runtime::publish(engine.state().events, "last", nlohmann::json::object());
  std::string got = c.read_until("event: last", std::chrono::seconds(5));
  EXPECT_NE(got.find("event: last"), std::string::npos);
  // The newest of the numbered events, 0 to 599, must survive, so skipping has to drop older ones.
  EXPECT_NE(got.find("{\"i\":599}"), std::string::npos);
}

TEST_F(EventStreamTest, AStreamThatReadsNothingDoesNotHoldAPublishingRequest) {
  Connection stuck(engine.port());
  stuck.send(events_request(hub, engine.port()));
  stuck.read_until("\"app\":\"hub\"}}\n\n");
  // More than the socket buffers hold: the stream's write stays pending,
  // as nothing on the other end reads.
  std::string filler(32 * 1024, 'x');
  // 400 events of 32 KiB are about 12.5 MiB. They are published from the test's own thread, so a
  // publish that waited for the stuck stream would hang here.
  for (int i = 0; i < 400; ++i) runtime::publish(engine.state().events, "filler", nlohmann::json{{"f", filler}});
  // A second stream shows that events still reach others while the first is stuck.
  Connection reader(engine.port());
  reader.send(events_request(hub, engine.port()));
  reader.read_until("\"app\":\"hub\"}}\n\n");

  for (const char* theme : {"light", "dark"}) {
    // The request publishes an event while the first stream's write is pending, and must still be
    // answered.
    HttpReply r = engine.call({"PUT",
                               "/engine/v1/appearance",
                               hub,
                               {{"Content-Type", "application/json"}},
                               std::string(R"({"theme":")") + theme + "\"}",
                               {}});
    EXPECT_EQ(r.status, 200) << r.body;
    std::string got = reader.read_until("event: appearance.changed", std::chrono::seconds(5));
    EXPECT_NE(got.find("event: appearance.changed"), std::string::npos) << theme;
  }
}

TEST_F(EventStreamTest, CountsFollowOpenStreams) {
  auto& state = engine.state();
  EXPECT_FALSE(api::is_app_connected(state, "hub"));
  {
    Connection a(engine.port()), b(engine.port());
    a.send(events_request(hub, engine.port()));
    b.send(events_request(hub, engine.port()));
    // The headers end in CRLF pairs, which hold no two line feeds in a row, so this reads on to
    // the end of the hello frame.
    a.read_until("\n\n");
    b.read_until("\n\n");
    // Polled, because the engine updates the count in its own time, not in step with the client.
    EXPECT_TRUE(eventually([&] { return state.lifecycle->connections() == 2; }));
    EXPECT_TRUE(api::is_app_connected(state, "hub"));
    auto s = nlohmann::json::parse(engine.get("/engine/v1/status", hub).body);
    // The status request is not a stream and does not add to the count.
    EXPECT_EQ(s["connections"], 2);
    EXPECT_EQ(s["openApps"], 1) << "two streams of one app are one app";
    Connection other(engine.port());
    other.send(events_request(quodex, engine.port()));
    other.read_until("\n\n");
    EXPECT_TRUE(eventually([&] { return state.lifecycle->connections() == 3; }));
    s = nlohmann::json::parse(engine.get("/engine/v1/status", hub).body);
    EXPECT_EQ(s["openApps"], 2);
    other.close();
    a.close();
    // Noticed from the closed socket, well before any keep-alive write.
    EXPECT_TRUE(eventually([&] { return state.lifecycle->connections() == 1; }));
    // An app stays connected until its last stream closes; `b` still holds hub.
    EXPECT_TRUE(api::is_app_connected(state, "hub"));
  }
  // `b` was closed by leaving the scope, which brings the count to zero.
  EXPECT_TRUE(eventually([&] { return state.lifecycle->connections() == 0; }));
  EXPECT_FALSE(api::is_app_connected(state, "hub"));
  EXPECT_FALSE(api::is_app_connected(state, "Hub"));
}

TEST_F(EventStreamTest, HeadAnswersHeadersOnly) {
  // Subscribed before the request, so an app.connected event would be waiting when try_read looks.
  auto sub = runtime::subscribe(engine.state().events);
  HttpReply r = engine.call({"HEAD", "/engine/v1/events", hub, {}, {}, {}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  // Checked at once and not polled: HEAD must leave no stream open when its answer is in.
  EXPECT_EQ(engine.state().lifecycle->connections(), 0u);
  EXPECT_FALSE(sub.try_read().has_value()) << "HEAD publishes nothing";
  EXPECT_FALSE(api::is_app_connected(engine.state(), "hub"));
}

TEST_F(EventStreamTest, NeedsASecret) {
  EXPECT_EQ(engine.get("/engine/v1/events").status, 426);
  // Still without a secret, but with the x-engine-api header the answer turns from 426 to 401, so
  // the header is checked before the secret.
  EXPECT_EQ(engine.call({"GET", "/engine/v1/events", {}, {{"x-engine-api", "1"}}, {}, {}}).status, 401);
}

}  // namespace
}  // namespace tessivar::testing
