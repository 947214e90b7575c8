// The analytics sender against the ingestion double, with a short tick and a
// clock the test moves: when batches go, how they look, what each answer
// does to the queue and to the spacing of attempts, and the account link.
#include "analytics/events.hpp"
#include "analytics/sender.hpp"
#include "analytics/state.hpp"
#include "api/app_state.hpp"
#include "doubles/identity_double.hpp"
#include "doubles/ingestion_double.hpp"
#include "json/value.hpp"
#include "runtime/runtime.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::testing {
namespace {

using namespace std::chrono_literals;
using doubles::IngestionReply;

constexpr const char* kSenderToken = "c4a19e07b5d3f2816e9a0d7c3b5f4e21";
constexpr const char* kSenderClient = "test-client";

std::string sender_log(const TestEngine& engine) {
  std::filesystem::path file = engine.home() / ".tessivar" / "engine" / "logs" / "engine.log";
  return std::filesystem::exists(file) ? slurp(file) : std::string();
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kSenderClient);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
  }
  analytics::UsageSharing& store() { return *engine_->state().analytics; }
  // Consent queues analytics_opted_in and wakes the sender.
  void grant() { analytics::set_consent(store(), true, "settings"); }
  // Events as apps post them: the twentieth waiting one wakes the sender.
  void submit(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(
          static_cast<bool>(analytics::submit_event(store(), "hub", "hub_opened", nullptr, std::nullopt, true)));
  }
  std::size_t queued() {
    return store().with([](const analytics::SharingState& s) { return s.queue.size(); });
  }
  void start_sender(std::chrono::milliseconds tick, std::chrono::milliseconds limit = 20s) {
    analytics::sender::Timing timing{
        .tick = tick,
        .request_limit = limit,
        .now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(offset_ms_.load())); },
        .on_pass = [this] { ++passes_; }};
    runtime::spawn(engine_->executor(), analytics::sender::run(engine_->state_handle(), timing), "analytics sender");
  }
  void advance(std::chrono::seconds by) { offset_ms_ += std::chrono::milliseconds(by).count(); }
  // Waits for a pass that began after this call to end: it decided on the
  // clock and the queue as they are now, and the outcome of an attempt made
  // before the call is in. Passes come each tick, so the tick must be short.
  bool a_pass_sees_now() {
    std::size_t from = passes_.load();
    return eventually([&] { return passes_.load() >= from + 2; });
  }
  // Waits until the double has seen `n` batches (bounded).
  bool batches_reach(std::size_t n, std::chrono::milliseconds within = 5s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (ingestion_.batches().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::vector<std::size_t> batch_sizes() {
    std::vector<std::size_t> out;
    for (const auto& b : ingestion_.batches()) out.push_back(b.events.size());
    return out;
  }

  std::atomic<std::int64_t> offset_ms_{3'600'000};
  std::atomic<std::size_t> passes_{0};
  doubles::IngestionDouble ingestion_;
  doubles::IdentityDouble identity_{kSenderClient};
  doubles::BackendDouble backend_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  ScopedEnv token_{"TESSIVAR_TEST_ANALYTICS_TOKEN", std::string(" ") + kSenderToken + "\n"};
  ScopedEnv host_{"TESSIVAR_TEST_URL_ANALYTICS", ingestion_.url()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_;
};

TEST_F(SenderTest, FewEventsWaitForTheTick) {
  grant();
  submit(4);
  auto started = std::chrono::steady_clock::now();
  start_sender(600ms);
  // The consent's wake-up finds too few events; only the tick sends them.
  ASSERT_TRUE(batches_reach(1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_TRUE(eventually([&] { return queued() == 0; }));
  EXPECT_EQ(batch_sizes(), std::vector<std::size_t>{5});
}

TEST_F(SenderTest, TheTwentiethEventSendsAtOnceAndTheRestFollowInFifties) {
  grant();
  submit(18);
  // No tick comes: the one pass is the consent's wake-up, which finds 19.
  start_sender(1h);
  ASSERT_TRUE(eventually([&] { return passes_.load() == 1; }));
  EXPECT_TRUE(ingestion_.batches().empty());
  submit(1);
  ASSERT_TRUE(batches_reach(1));
  EXPECT_EQ(batch_sizes(), std::vector<std::size_t>{20});
  // 120 waiting at a wake-up: three requests in a row.
  store().with([](analytics::SharingState& s) {
    for (int i = 0; i < 120; ++i) analytics::enqueue(s, "hub_opened", {}, analytics::EventOrigin{.app = "hub"});
  });
  store().wake().notify_one();
  ASSERT_TRUE(batches_reach(4));
  EXPECT_TRUE(eventually([&] { return queued() == 0; }));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{20, 50, 50, 20}));
}

TEST_F(SenderTest, EachElementCarriesTheTokenAndTheHeaders) {
  grant();
  submit(2);
  start_sender(200ms);
  ASSERT_TRUE(batches_reach(1));
  auto b = ingestion_.batches()[0];
  EXPECT_EQ(b.request.method, "POST");
  EXPECT_EQ(b.request.target, "/track?ip=0&verbose=1");
  EXPECT_EQ(b.request.header("accept"), "application/json");
  EXPECT_EQ(b.request.header("content-type"), "application/json");
  // Compact, in our writer's sorted form.
  EXPECT_EQ(b.request.body, json::write_compact(b.events));
  ASSERT_EQ(b.events.size(), 3u);
  EXPECT_EQ(b.events[0]["event"], "analytics_opted_in");
  for (const auto& e : b.events) {
    EXPECT_EQ(e.size(), 2u);
    EXPECT_EQ(e["properties"]["token"], kSenderToken);
    EXPECT_TRUE(e["properties"]["$insert_id"].is_string());
  }
  // Sent events keep no token in what the hub previews.
  ASSERT_TRUE(eventually([&] { return queued() == 0; }));
  auto preview = engine_->get("/engine/v1/analytics/preview", hub_);
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body.find(kSenderToken), std::string::npos);
  EXPECT_NE(preview.body.find("hub_opened"), std::string::npos);
}

TEST_F(SenderTest, RefusalsDropTheBatchAndAnyBodyElseIsSent) {
  const struct {
    const char* what;
    IngestionReply reply;
    bool recorded;        // among the recently sent
    const char* log_line; // nullptr: none
  } cases[] = {
      {"400", {400, "{}"}, false, "analytics: dropped 3 events (HTTP 400)"},
      {"status 0", {200, R"({"status":0,"error":"bad"})"}, false, "analytics: Mixpanel refused 3 events"},
      {"status -1", {200, R"({"status":-1})"}, false, "analytics: Mixpanel refused 3 events"},
      {"an empty body", {200, ""}, true, nullptr},
      {"not JSON", {200, "ok"}, true, nullptr},
      {"a fraction counts as 1", {200, R"({"status":0.5})"}, true, nullptr},
      {"too large counts as 1", {200, R"({"status":18446744073709551615})"}, true, nullptr},
      {"no status", {204, ""}, true, nullptr},
  };
  start_sender(150ms);
  grant();
  std::size_t seen = 0;
  for (const auto& c : cases) {
    store().with([](analytics::SharingState& s) { s.recent.clear(); });
    ingestion_.script({c.reply});
    // Two and the opted-in event the first time; three after.
    submit(seen == 0 ? 2 : 3);
    ASSERT_TRUE(batches_reach(seen + 1)) << c.what;
    ++seen;
    // The batch reaches the double before the sender has read its answer.
    EXPECT_TRUE(eventually([&] { return queued() == 0; })) << c.what;
    std::size_t recent = store().with([](const analytics::SharingState& s) { return s.recent.size(); });
    EXPECT_EQ(recent, c.recorded ? 3u : 0u) << c.what;
    if (c.log_line) {
      EXPECT_TRUE(eventually([&] { return sender_log(*engine_).find(c.log_line) != std::string::npos; })) << c.what;
    }
  }
}

TEST_F(SenderTest, FailuresSpaceTheAttemptsUntilOneSucceeds) {
  // Every answer fails, one of them by staying silent past the limit.
  std::vector<IngestionReply> replies(8, IngestionReply{503, "{}"});
  replies[2] = IngestionReply{429, "{}"};
  replies[3] = IngestionReply{.delay = 800ms};
  ingestion_.script(replies);
  grant();
  submit(2);
  start_sender(100ms, 300ms);
  ASSERT_TRUE(batches_reach(1));
  const int waits[] = {30, 60, 120, 240, 480, 960, 1800, 1800};
  std::size_t attempts = 1;
  for (int wait : waits) {
    // The attempt's outcome is in before the clock moves.
    ASSERT_TRUE(a_pass_sees_now()) << "after attempt " << attempts;
    advance(std::chrono::seconds(wait - 1));
    ASSERT_TRUE(a_pass_sees_now()) << "before " << wait << " s";
    EXPECT_EQ(ingestion_.batches().size(), attempts) << "before " << wait << " s";
    advance(1s);
    ASSERT_TRUE(batches_reach(attempts + 1)) << "after " << wait << " s";
    ++attempts;
  }
  // The ninth attempt got the default answer.
  EXPECT_TRUE(eventually([&] { return queued() == 0; }));
  // A success brings the spacing back to 30 s.
  ingestion_.script({IngestionReply{503, "{}"}});
  submit(1);
  advance(1s);
  ASSERT_TRUE(batches_reach(attempts + 1));
  ++attempts;
  ASSERT_TRUE(a_pass_sees_now());
  advance(29s);
  ASSERT_TRUE(a_pass_sees_now());
  EXPECT_EQ(ingestion_.batches().size(), attempts);
  advance(1s);
  EXPECT_TRUE(batches_reach(attempts + 1));
}

TEST_F(SenderTest, NothingGoesWithoutTokenOrConsent) {
  {
    // Without a token the passes still link the account.
    ScopedEnv no_token{"TESSIVAR_TEST_ANALYTICS_TOKEN", "  "};
    backend_.set_answer("GET", "/auth/analytics-id",
                        doubles::BackendAnswer{200, R"({"id":"0123456789abcdef0123456789abcdef"})"});
    ASSERT_TRUE(engine_->sign_in(hub_));
    grant();
    submit(25);
    start_sender(100ms);
    auto linked = [&] { return store().with([](const analytics::SharingState& s) { return s.record.user_id; }); };
    EXPECT_TRUE(eventually([&] { return linked().has_value(); }));
    ASSERT_TRUE(a_pass_sees_now());
    EXPECT_TRUE(ingestion_.batches().empty());
  }
  // Withdrawn: the queue is gone and nothing is sent.
  analytics::set_consent(store(), false, "settings");
  ASSERT_TRUE(a_pass_sees_now());
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(ingestion_.batches().empty());
}

TEST_F(SenderTest, ConsentWithdrawnWhileABatchIsOutLeavesNothingQueued) {
  ingestion_.script({IngestionReply{.held = true}});
  start_sender(1h);
  grant();
  submit(19);  // with analytics_opted_in, the twentieth
  ASSERT_TRUE(batches_reach(1));
  // Passes run one at a time, and the one that sent waits for its answer.
  std::size_t ended = passes_.load();
  analytics::set_consent(store(), false, "settings");
  ingestion_.release();
  ASSERT_TRUE(eventually([&] { return passes_.load() > ended; }));
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(store().with([](const analytics::SharingState& s) { return s.recent.size(); }), 0u);
  // The removal after the answer rewrote the file the denial had deleted.
  std::filesystem::path queue_file = engine_->home() / ".tessivar" / "engine" / "analytics" / "queue.jsonl";
  ASSERT_TRUE(std::filesystem::exists(queue_file));
  EXPECT_EQ(slurp(queue_file), "");
  EXPECT_EQ(ingestion_.batches().size(), 1u);
}

TEST_F(SenderTest, SigningInLinksTheAccountAndSigningOutUnlinksIt) {
  std::string id = "0123456789abcdef0123456789abcdef";
  backend_.set_answer("GET", "/auth/analytics-id", doubles::BackendAnswer{200, R"({"id":")" + id + "\"}"});
  grant();
  std::string device = store().with([](const analytics::SharingState& s) { return s.record.device_id; });
  ASSERT_TRUE(engine_->sign_in(hub_));
  start_sender(100ms);
  auto linked = [&] { return store().with([](const analytics::SharingState& s) { return s.record.user_id; }); };
  EXPECT_TRUE(eventually([&] { return linked().has_value(); }));
  ASSERT_EQ(linked(), id);
  auto lookups = backend_.received("/auth/analytics-id");
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0].header("authorization").rfind("Bearer at-", 0), 0u);
  // signed_in is queued and goes out with the link.
  submit(1);
  ASSERT_TRUE(batches_reach(1));
  bool saw_signed_in = false;
  for (const auto& b : ingestion_.batches()) {
    for (const auto& e : b.events) {
      if (e["event"] == "signed_in") saw_signed_in = true;
      if (e["event"] == "hub_opened") {
        EXPECT_EQ(e["properties"]["distinct_id"], id);
        EXPECT_EQ(e["properties"]["$user_id"], id);
      }
    }
  }
  EXPECT_TRUE(saw_signed_in);
  // Signed out: the link goes and the device gets a new id.
  ASSERT_EQ(engine_->call(RequestSpec{"POST", "/engine/v1/account/sign-out", hub_, {}, "", {}}).status / 100, 2);
  EXPECT_TRUE(eventually([&] { return !linked().has_value(); }));
  EXPECT_NE(store().with([](const analytics::SharingState& s) { return s.record.device_id; }), device);
}

TEST_F(SenderTest, AFailedLookupWaitsHalfAnHourForItsAccountAndAMalformedIdIsIgnored) {
  backend_.set_answer("GET", "/auth/analytics-id", doubles::BackendAnswer{401, R"({"message":"no"})"});
  grant();
  ASSERT_TRUE(engine_->sign_in(hub_));
  start_sender(100ms);
  auto lookups = [&] { return backend_.received("/auth/analytics-id").size(); };
  auto lookups_reach = [&](std::size_t n) { return eventually([&] { return lookups() >= n; }); };
  ASSERT_TRUE(lookups_reach(1));
  ASSERT_TRUE(a_pass_sees_now());
  EXPECT_EQ(lookups(), 1u);
  advance(1799s);
  ASSERT_TRUE(a_pass_sees_now());
  EXPECT_EQ(lookups(), 1u);
  // Another account is looked up on the next pass, the clock unmoved.
  ASSERT_EQ(engine_->call(RequestSpec{"POST", "/engine/v1/account/sign-out", hub_, {}, "", {}}).status / 100, 2);
  identity_.set_user(doubles::IdentityUser{.sub = "auth0|user-2"});
  ASSERT_TRUE(engine_->sign_in(hub_));
  ASSERT_TRUE(lookups_reach(2));
  ASSERT_TRUE(a_pass_sees_now());
  EXPECT_EQ(lookups(), 2u);
  // An id of the wrong form is not recorded as a failure, so each pass asks
  // again, and nothing is linked.
  backend_.set_answer("GET", "/auth/analytics-id",
                      doubles::BackendAnswer{200, R"({"id":"0123456789ABCDEF0123456789ABCDEF"})"});
  advance(1800s);
  EXPECT_TRUE(lookups_reach(4));
  EXPECT_FALSE(store().with([](const analytics::SharingState& s) { return s.record.user_id; }).has_value());
}

}  // namespace
}  // namespace tessivar::testing
