// The phone link task and its relay connection against the websocket
// double, with an account signed in through the identity double: the
// relay's handshake, every ending with its status and log line, the
// dispatch of requests and their cancels, the queue's order, the back-off,
// the writer's drain limit, TLS, and the dead-connection rule.
#include "api/app_state.hpp"
#include "base/version.hpp"
#include "doubles/identity_double.hpp"
#include "doubles/ws_double.hpp"
#include "json/value.hpp"
#include "llm_events.hpp"
#include "paths/paths.hpp"
#include "phone_link/pairing.hpp"
#include "phone_link/relay.hpp"
#include "phone_link/state.hpp"
#include "phone_link/status.hpp"
#include "runtime/events.hpp"
#include "runtime/task.hpp"
#include "support/engine_log.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::phone_link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using doubles::WsDouble;
using doubles::WsReceived;
using testing::eventually;

constexpr const char* kRelayClient = "test-client";
constexpr const char* kAuthRequired = R"({"type":"auth:required"})";
constexpr const char* kNotRequired = R"({"type":"auth:not_required"})";
constexpr const char* kLinkOk = R"({"type":"link:ok"})";

// The stand-in methods' traces, shared with the test through globals:
// relay handlers are plain functions.
std::atomic<int> slow_started{0};
std::atomic<int> slow_stopped{0};

// Sends its head, then waits far longer than any test; counts itself
// stopped when it unwinds before its end.
asio::awaitable<void> slow_method(std::shared_ptr<api::AppState>, RelayRequest req, FrameSender out) {
  struct Unwound {
    bool finished = false;
    ~Unwound() {
      if (!finished) ++slow_stopped;
    }
  } unwound;
  ++slow_started;
  out.send(net::text_message({{"id", req.id}, {"type", "rpc:head"}}));
  asio::steady_timer wait(co_await asio::this_coro::executor, 1h);
  co_await wait.async_wait(asio::use_awaitable);
  out.send(net::text_message({{"id", req.id}, {"type", "rpc:end"}}));
  unwound.finished = true;
}

asio::awaitable<void> quick_method(std::shared_ptr<api::AppState>, RelayRequest req, FrameSender out) {
  out.send(net::text_message({{"id", req.id}, {"ok", true}, {"result", req.params}, {"type", "rpc:response"}}));
  co_return;
}

// `params.count` frames, numbered, then a large one when asked.
asio::awaitable<void> burst_method(std::shared_ptr<api::AppState>, RelayRequest req, FrameSender out) {
  const int count = req.params.value("count", 0);
  const std::size_t pad = req.params.value("pad", 0u);
  for (int n = 0; n < count; ++n)
    out.send(net::text_message({{"id", req.id}, {"n", n}, {"pad", std::string(pad, 'p')}, {"type", "rpc:chunk"}}));
  co_return;
}

class PhoneRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    set_test_method({"test.slow", RunMode::kTracked, slow_method});
    set_test_method({"test.quick", RunMode::kTracked, quick_method});
    set_test_method({"test.burst", RunMode::kUntracked, burst_method});
    slow_started = 0;
    slow_stopped = 0;
    timing_.push_tick = 50ms;
    timing_.user_check = 100ms;
    timing_.idle_look = 100ms;
    timing_.after_clean_end = 50ms;
    timing_.backoff_unit = 20ms;
    timing_.drain = 300ms;
    timing_.ping_every = 1h;
    timing_.dead_after = 2h;
    timing_.on_wait = [this](std::chrono::milliseconds wait) {
      std::lock_guard lock(mu_);
      waits_.push_back(wait);
    };
  }
  void TearDown() override {
    stop();
    clear_test_methods();
  }
  void stop() {
    task_.abort();
    EXPECT_TRUE(eventually([&] { return task_.finished(); }));
    task_ = {};  // its strand goes before the engine's io_context
    events_.reset();
    engine_.reset();
  }

  // An engine signed in, its link switched on, whose backend is `relay`.
  void start_engine(WsDouble& relay, std::string backend = {}) {
    ASSERT_TRUE(identity_.ok() && relay.ok());
    testing::TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kRelayClient);
    options.auth.backend_url = backend.empty() ? relay.base_url() : backend;
    engine_ = std::make_unique<testing::TestEngine>(options);
    hub_ = engine_->add_client("hub");
    ASSERT_TRUE(engine_->sign_in(hub_));
    ASSERT_TRUE(switch_link(state(), true).ok());
  }
  // The task, as serve spawns it; the bus seen from now on.
  void start_task() {
    events_ = std::make_unique<runtime::EventSubscription>(runtime::subscribe(state().events));
    task_ = runtime::spawn_abortable(engine_->executor(), run_task(engine_->state_handle(), timing_), "phone link");
  }
  // The relay leads the handshake to link:ok.
  void script_link(WsDouble& relay, std::vector<std::string> greeting = {kAuthRequired}) {
    relay.set_greeting(std::move(greeting));
    relay.set_responder([](const std::string& text) -> std::vector<std::string> {
      auto v = json::parse(text);
      if (!v || !v->is_object()) return {};
      std::string type = v->value("type", "");
      if (type == "auth") return {R"({"type":"auth:ok"})"};
      if (type == "link:hello") return {kLinkOk};
      return {};
    });
  }
  void linked_engine(WsDouble& relay) {
    script_link(relay);
    start_engine(relay);
    start_task();
    ASSERT_TRUE(eventually([&] { return connected(); }));
  }

  api::AppState& state() { return engine_->state(); }
  PhoneLinkStore& store() { return *state().phone; }
  bool connected() { return store().connected.load(); }
  std::optional<std::string> last_error() { return store().last_error.copy(); }
  std::string log() { return testing::slurp(paths::logs_dir() / "engine.log"); }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // The text frames of `index` but the Darovo state pushes, which follow
  // every link:ok and the status change it brings.
  std::vector<std::string> unpushed(WsDouble& relay, std::size_t index) {
    std::vector<std::string> out = relay.texts(index);
    std::erase_if(out, [](const std::string& t) { return t.find(R"("type":"darovo:state")") != std::string::npos; });
    return out;
  }
  std::vector<nlohmann::json> frames_of(WsDouble& relay, std::size_t index) {
    std::vector<nlohmann::json> out;
    for (const std::string& t : relay.texts(index)) out.push_back(json::parse(t).value());
    return out;
  }
  // The text frames of `index` that answer request `id`.
  std::vector<std::string> answers(WsDouble& relay, std::size_t index, const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& t : relay.texts(index)) {
      auto v = json::parse(t);
      if (v && v->value("id", "") == id) out.push_back(t);
    }
    return out;
  }
  void request(WsDouble& relay, std::size_t index, const std::string& id, const std::string& method,
               nlohmann::json params = nullptr) {
    relay.send_text(index,
                    json::write_compact({{"id", id}, {"method", method}, {"params", params}, {"type", "rpc:request"}}));
  }

  doubles::IdentityDouble identity_{kRelayClient};
  doubles::BackendDouble backend_;
  testing::ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  testing::ScopedEnv ssl_ca_{"SSL_CERT_FILE", identity_.ca_file().string()};
  RelayTiming timing_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  std::unique_ptr<testing::TestEngine> engine_;
  std::unique_ptr<runtime::EventSubscription> events_;
  std::string hub_;
  runtime::TaskHandle task_;
};

TEST(RelayAddress, FromTheBackendsBase) {
  struct Case {
    const char* base;
    const char* relay;
  };
  const Case cases[] = {
      {"https://api.tessivar.com", "wss://api.tessivar.com/ws"},
      {"https://api.tessivar.com///", "wss://api.tessivar.com/ws"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/ws"},
      {"http://127.0.0.1:8080/base//", "ws://127.0.0.1:8080/base/ws"},
      {"https://a.test/x/https://b", "wss://a.test/x/wss://b/ws"},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_address(c.base), c.relay) << c.base;
}

TEST(RelayFrames, CompactTextWithSortedKeys) {
  net::WsFrame f = net::text_message({{"type", "link:hello"}, {"name", "Ada's \"PC\""}, {"linkId", "link-1"}});
  EXPECT_EQ(f.kind, net::WsFrame::Kind::kText);
  EXPECT_EQ(f.data, R"({"linkId":"link-1","name":"Ada's \"PC\"","type":"link:hello"})");
  EXPECT_EQ(json::write_compact(unsupported_answer("r1")),
            R"({"error":{"code":"E_UNSUPPORTED"},"id":"r1","ok":false,"type":"rpc:response"})");
  const int seconds[] = {2, 4, 8, 16, 32, 60, 60};
  for (int i = 0; i + 1 < 7; ++i) EXPECT_EQ(next_backoff(seconds[i]), seconds[i + 1]);
}

TEST_F(PhoneRelay, LinksThroughTheRelaysHandshake) {
  struct Case {
    std::vector<std::string> greeting;
    int auth_frames;
  };
  const std::vector<Case> cases = {
      {{kAuthRequired}, 1},
      {{kNotRequired}, 0},
      {{kAuthRequired, kAuthRequired}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.greeting.size() == 1 ? k.greeting[0] : "twice");
    WsDouble relay;
    script_link(relay, k.greeting);
    start_engine(relay);
    start_task();
    ASSERT_TRUE(eventually([&] { return connected(); }));
    // The handshake carries no token and no program name.
    auto hs = relay.handshake(0);
    EXPECT_EQ(hs.target, "/ws");
    EXPECT_EQ(hs.header("Authorization"), "");
    EXPECT_EQ(hs.header("User-Agent"), "");
    EXPECT_EQ(testing::events_of(*events_, "phone.changed").size(), 1u);
    EXPECT_FALSE(last_error());

    const std::string auth = json::write_compact({{"token", identity_.access_tokens().back()}, {"type", "auth"}});
    const Settings settings = store().settings.copy();
    const std::string hello = json::write_compact({{"linkId", settings.link_id},
                                                   {"name", computer_name()},
                                                   {"type", "link:hello"},
                                                   {"version", std::string(kEngineVersion)}});
    std::vector<std::string> expected(static_cast<std::size_t>(k.auth_frames), auth);
    expected.push_back(hello);
    // With two auth:required the relay says auth:ok twice: a second hello.
    if (k.auth_frames == 2) expected.insert(expected.begin() + 2, hello);
    ASSERT_TRUE(eventually([&] { return unpushed(relay, 0).size() >= expected.size(); }));
    EXPECT_EQ(unpushed(relay, 0), expected);
    stop();
  }
}

TEST_F(PhoneRelay, EveryFailureEndsWithItsTextAndLogLine) {
  struct Case {
    const char* name;
    std::function<void(WsDouble&, std::size_t)> end;
    std::string error;
    std::string logged;  // "" when the log shows the error as it is
  };
  auto says = [](std::string text) { return [text](WsDouble& d, std::size_t i) { d.send_text(i, text); }; };
  const std::vector<Case> cases = {
      {"refused with a reason", says(R"({"reason":"too many links","type":"link:refused"})"),
       "Tessivar refused this computer (too many links).", ""},
      {"refused without a reason", says(R"({"type":"link:refused"})"), "Tessivar refused this computer (unknown).", ""},
      {"refused with a number", says(R"({"reason":5,"type":"link:refused"})"),
       "Tessivar refused this computer (unknown).", ""},
      {"refused with a forged line", says(R"({"reason":"Bearer abc.def\nnext","type":"link:refused"})"),
       "Tessivar refused this computer (Bearer abc.def\nnext).",
       "phone link: Tessivar refused this computer (Bearer [redacted]\\x0anext)."},
      {"token refused", says(R"({"type":"auth:failed"})"), "Sign in to Tessivar Hub again.", ""},
      {"closed", [](WsDouble& d, std::size_t i) { d.close(i, 1000, "bye"); }, "Tessivar closed the connection.", ""},
      {"ended without a close", [](WsDouble& d, std::size_t i) { d.drop(i); }, "Connection to Tessivar closed.", ""},
      {"read error", [](WsDouble& d, std::size_t i) { d.send_text(i, std::string(net::kWsMessageLimit + 1, 'x')); },
       "Connection to Tessivar lost: ", ""},
  };
  WsDouble relay;
  linked_engine(relay);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(relay.wait_connections(i + 1));
    ASSERT_TRUE(eventually([&] { return connected(); }));
    k.end(relay, i);
    ASSERT_TRUE(eventually([&] { return last_error() && last_error()->starts_with(k.error); }, 10s))
        << last_error().value_or("(none)");
    EXPECT_FALSE(connected());
    const std::string line = k.logged.empty() ? "phone link: " + *last_error() : k.logged;
    EXPECT_NE(log().find(line), std::string::npos) << line;
    store().wake().notify_one();  // cut the back-off short
  }
}

// A relay that turns the upgrade down is named in plain words, never the
// websocket library's; the failure that repeats is logged once as it comes
// and then as one line with its count when another outcome comes.
TEST_F(PhoneRelay, ADeclinedUpgradeIsToldPlainlyAndLoggedOnceWithItsCount) {
  const std::string error = "Could not reach Tessivar: the phone relay turned the connection down (HTTP 503).";
  WsDouble relay;
  relay.decline_upgrades(503);
  script_link(relay);
  start_engine(relay);
  start_task();
  ASSERT_TRUE(eventually(
      [&] {
        store().wake().notify_one();  // cut the back-off short
        return waits().size() >= 4;  // four failed connections, each logged or counted
      },
      10s));
  ASSERT_TRUE(eventually([&] { return last_error() == error; })) << last_error().value_or("(none)");
  auto lines_with = [](const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : testing::engine_log_lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  };
  EXPECT_EQ(lines_with("phone link: " + error).size(), 1u);
  EXPECT_TRUE(lines_with("The WebSocket handshake").empty());

  // The next outcome that is not the same failure: a link that got
  // through and then ended cleanly.
  relay.decline_upgrades(std::nullopt);
  store().wake().notify_one();
  ASSERT_TRUE(eventually([&] { return connected(); }, 10s));
  ASSERT_TRUE(switch_link(state(), false).ok());
  ASSERT_TRUE(eventually([&] { return !lines_with("phone link: Repeated ").empty(); }));
  std::vector<std::string> counted = lines_with("phone link: Repeated ");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_TRUE(counted[0].ends_with(" more times: " + error)) << counted[0];
  const std::size_t repeats = std::stoul(counted[0].substr(counted[0].find("Repeated ") + 9));
  EXPECT_GE(repeats, 3u);
  EXPECT_LE(repeats + 1, relay.http_requests().size());
  EXPECT_EQ(lines_with("phone link: " + error).size(), 1u);
}

TEST_F(PhoneRelay, CleanEndingsShowNoError) {
  identity_.set_expires_in(0);  // every connection takes a fresh token
  WsDouble relay;
  linked_engine(relay);

  // The token expired: no error, a new connection after the short wait.
  relay.send_text(0, R"({"type":"auth:expired"})");
  ASSERT_TRUE(relay.wait_connections(2));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  EXPECT_FALSE(last_error());
  EXPECT_EQ(waits().front(), timing_.after_clean_end);
  auto token_of = [&](std::size_t i) { return frames_of(relay, i).front().value("token", ""); };
  EXPECT_NE(token_of(0), token_of(1));
  EXPECT_EQ(log().find("phone link: "), std::string::npos);

  // Switched off: the connection ends at once, and the task idles.
  ASSERT_TRUE(switch_link(state(), false).ok());
  ASSERT_TRUE(eventually([&] { return relay.ended(1); }));
  ASSERT_TRUE(eventually([&] { return !connected(); }));
  ASSERT_TRUE(eventually([&] { return waits().back() == timing_.idle_look; }));
  EXPECT_FALSE(last_error());

  // Another account signed in, then nobody: each ends at the next check.
  ASSERT_TRUE(switch_link(state(), true).ok());
  ASSERT_TRUE(relay.wait_connections(3));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  doubles::IdentityUser other;
  other.sub = "auth0|user-2";
  identity_.set_user(other);
  ASSERT_TRUE(engine_->sign_in(hub_));
  ASSERT_TRUE(eventually([&] { return relay.ended(2); }));
  ASSERT_TRUE(relay.wait_connections(4));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  engine_->call({"POST", "/engine/v1/account/sign-out", hub_, {}, {}, {}});
  ASSERT_TRUE(eventually([&] { return relay.ended(3); }));
  ASSERT_TRUE(eventually([&] { return !connected(); }));
  EXPECT_FALSE(last_error());
  EXPECT_EQ(relay.connections(), 4u);
}

TEST_F(PhoneRelay, DispatchAnswersOnlyWhatItShould) {
  WsDouble relay;
  linked_engine(relay);
  // None of these is answered, and none ends the connection.
  for (const char* ignored :
       {R"({"method":"test.quick","type":"rpc:request"})", R"({"id":"","method":"test.quick","type":"rpc:request"})",
        R"({"id":5,"method":"test.quick","type":"rpc:request"})", "not json", "[1,2]", R"({"type":5})",
        R"({"type":"something:else"})", R"({"id":"x","type":"rpc:cancel"})", R"({"id":7,"type":"rpc:cancel"})"})
    relay.send_text(0, ignored);
  request(relay, 0, "a", "home.nothing");
  relay.send_text(0, R"({"id":"b","type":"rpc:request"})");
  request(relay, 0, "c", "");
  request(relay, 0, "q", "test.quick", {{"echo", 1}});
  ASSERT_TRUE(eventually([&] { return answers(relay, 0, "q").size() == 1; }));
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_EQ(answers(relay, 0, id).size(), 1u) << id;
    EXPECT_EQ(answers(relay, 0, id)[0], json::write_compact(unsupported_answer(id)));
  }
  EXPECT_EQ(answers(relay, 0, "q")[0], R"({"id":"q","ok":true,"result":{"echo":1},"type":"rpc:response"})");
  // auth, link:hello and the four answers: nothing else went out.
  EXPECT_EQ(unpushed(relay, 0).size(), 6u);
  EXPECT_TRUE(connected());
  EXPECT_EQ(relay.connections(), 1u);
}

TEST_F(PhoneRelay, TheHomeMethodsAreServed) {
  WsDouble relay;
  linked_engine(relay);
  // Each answers for itself: without a device the access check refuses.
  for (const char* method : {"home.chat", "home.wait", "home.models"}) request(relay, 0, method, method);
  for (const char* method : {"home.chat", "home.wait", "home.models"}) {
    ASSERT_TRUE(eventually([&] { return answers(relay, 0, method).size() == 1; })) << method;
    EXPECT_EQ(answers(relay, 0, method)[0],
              json::write_compact({{"error", {{"code", "E_DENIED"}, {"message", "phone_denied"}}},
                                   {"id", method},
                                   {"ok", false},
                                   {"type", "rpc:response"}}));
  }
}

TEST_F(PhoneRelay, CancelStopsTheNewestTaskOfAnIdAndTheEndStopsTheRest) {
  WsDouble relay;
  linked_engine(relay);
  request(relay, 0, "1", "test.slow");
  ASSERT_TRUE(eventually([&] { return answers(relay, 0, "1").size() == 1; }));
  relay.send_text(0, R"({"id":"1","type":"rpc:cancel"})");
  ASSERT_TRUE(eventually([&] { return slow_stopped == 1; }));

  // A finished request and an unknown id: nothing happens.
  request(relay, 0, "done", "test.quick");
  ASSERT_TRUE(eventually([&] { return answers(relay, 0, "done").size() == 1; }));
  relay.send_text(0, R"({"id":"done","type":"rpc:cancel"})");
  relay.send_text(0, R"({"id":"nobody","type":"rpc:cancel"})");

  // The same id twice: a cancel reaches only the second.
  request(relay, 0, "2", "test.slow");
  ASSERT_TRUE(eventually([&] { return slow_started == 2; }));
  request(relay, 0, "2", "test.slow");
  ASSERT_TRUE(eventually([&] { return slow_started == 3 && answers(relay, 0, "2").size() == 2; }));
  relay.send_text(0, R"({"id":"2","type":"rpc:cancel"})");
  ASSERT_TRUE(eventually([&] { return slow_stopped == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(slow_stopped, 2);
  EXPECT_TRUE(connected());

  // The end of the connection stops the replaced one too.
  relay.drop(0);
  ASSERT_TRUE(eventually([&] { return slow_stopped == 3; }));
  for (const std::string& t : relay.texts(0)) EXPECT_EQ(t.find("rpc:end"), std::string::npos) << t;
}

TEST_F(PhoneRelay, FramesLeaveInQueueOrderAndPingsAreAnswered) {
  WsDouble relay;
  linked_engine(relay);
  const int per_task = 50;
  for (const char* id : {"r1", "r2", "r3", "r4"}) request(relay, 0, id, "test.burst", {{"count", per_task}});
  relay.ping(0, "still there?");
  ASSERT_TRUE(eventually([&] { return unpushed(relay, 0).size() >= 2 + 4 * per_task; }));
  std::map<std::string, int> next;
  for (const auto& f : frames_of(relay, 0)) {
    if (f.value("type", "") != "rpc:chunk") continue;
    const std::string id = f.value("id", "");
    EXPECT_EQ(f.value("n", -1), next[id]++) << id;
  }
  EXPECT_EQ(next.size(), 4u);
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : relay.received(0)) {
      if (r.kind == WsReceived::Kind::kPong && r.data == "still there?") return true;
    }
    return false;
  }));
}

TEST_F(PhoneRelay, BackoffGrowsAfterFailuresAndResetsAfterACleanEnd) {
  WsDouble relay;
  relay.set_greeting({R"({"type":"auth:failed"})"});
  start_engine(relay);
  start_task();
  auto unit = timing_.backoff_unit;
  ASSERT_TRUE(eventually([&] { return waits().size() >= 3; }, 10s));
  relay.set_greeting({R"({"type":"auth:expired"})"});
  ASSERT_TRUE(eventually([&] { return waits().size() >= 4; }, 10s));
  relay.set_greeting({R"({"type":"auth:failed"})"});
  ASSERT_TRUE(eventually([&] { return waits().size() >= 5; }, 10s));
  auto seen = waits();
  // The greeting may change while a connection opens: a wait beyond the
  // third may belong to either script, but the clean end resets it.
  EXPECT_EQ(seen[0], 4 * unit);
  EXPECT_EQ(seen[1], 8 * unit);
  EXPECT_EQ(seen[2], 16 * unit);
  std::size_t clean = 3;
  while (clean < seen.size() && seen[clean] != timing_.after_clean_end) ++clean;
  ASSERT_LT(clean, seen.size());
  if (clean + 1 < seen.size()) EXPECT_EQ(seen[clean + 1], 4 * unit);
  EXPECT_EQ(last_error(), "Sign in to Tessivar Hub again.");

  const std::vector<int> table = {2, 4, 8, 16, 32, 60, 60};
  for (std::size_t i = 0; i + 1 < table.size(); ++i) EXPECT_EQ(next_backoff(table[i]), table[i + 1]);
}

TEST_F(PhoneRelay, AStalledWriterHoldsTheEndNoLongerThanTheDrain) {
  WsDouble relay;
  linked_engine(relay);
  relay.stop_reading(0);
  // Far more than the socket buffers hold.
  request(relay, 0, "flood", "test.burst", {{"count", 64}, {"pad", 256 * 1024}});
  std::this_thread::sleep_for(200ms);
  const std::size_t before = waits().size();
  auto off = std::chrono::steady_clock::now();
  ASSERT_TRUE(switch_link(state(), false).ok());
  // The clean end's short wait comes first, then the idle look.
  ASSERT_TRUE(eventually([&] { return waits().size() > before; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - off, timing_.drain + 3s);
  EXPECT_EQ(waits()[before], timing_.after_clean_end);
  EXPECT_TRUE(eventually([&] { return waits().back() == timing_.idle_look; }));
  EXPECT_FALSE(connected());
}

TEST_F(PhoneRelay, RefusesACertificateForAnotherHostAndPlainTextOffThisMachine) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> tls_names;
    std::function<std::string(const WsDouble&)> backend;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"certificate of another host", std::vector<std::string>{"relay.other.test"},
       [](const WsDouble& d) { return d.base_url(); }, "Could not reach Tessivar: certificate verify failed"},
      // 0.0.0.0 reaches this machine, but it is no loopback name.
      {"plain ws off loopback", std::nullopt,
       [](const WsDouble& d) { return "http://0.0.0.0:" + std::to_string(d.port()); },
       "Could not reach Tessivar: a plain ws:// address is allowed only to this computer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WsDouble relay(k.tls_names, {});
    start_engine(relay, k.backend(relay));
    start_task();
    ASSERT_TRUE(eventually([&] { return last_error().has_value(); }, 10s));
    EXPECT_TRUE(last_error()->starts_with(k.says)) << *last_error();
    EXPECT_EQ(relay.connections(), 0u);
    stop();
  }
}

// A relay that sends a frame the client refuses and then goes silent never
// answers the close frame sent in reply: the link ends at once all the same,
// long before the dead-connection rule (off here) would end it.
TEST_F(PhoneRelay, ABadFrameFromARelayGoneSilentEndsTheLinkAtOnce) {
  WsDouble relay;
  linked_engine(relay);
  relay.set_responder(nullptr);  // the next connection is never linked
  relay.stop_reading(0);
  relay.send_raw(0, WsDouble::text_frame("\xff"));
  ASSERT_TRUE(eventually([&] { return !connected(); }, 60s));
  EXPECT_TRUE(eventually([&] { return last_error().has_value(); }));
  EXPECT_EQ(last_error(), "Connection to Tessivar lost: The WebSocket frame payload was not valid utf8");
}

TEST_F(PhoneRelay, ADeadConnectionIsNoticedAfterAnUnansweredPing) {
  // Wide enough that a loaded machine's answer still comes in time.
  timing_.ping_every = 200ms;
  timing_.dead_after = 400ms;
  WsDouble relay;
  linked_engine(relay);
  // A relay that answers pings keeps the link.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(connected());
  EXPECT_EQ(relay.connections(), 1u);
  std::size_t pings = 0;
  for (const auto& r : relay.received(0)) pings += r.kind == WsReceived::Kind::kPing;
  EXPECT_GE(pings, 2u);

  relay.stop_reading(0);
  ASSERT_TRUE(eventually([&] { return last_error().has_value(); }));
  EXPECT_EQ(*last_error(), "Connection to Tessivar lost: no answer to a ping");
  EXPECT_FALSE(connected());
}

}  // namespace
}  // namespace tessivar::phone_link
