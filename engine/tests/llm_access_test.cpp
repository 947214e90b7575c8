/*
 * Drives a test engine against an identity double and a backend double to pin how the answer about
 * custom-endpoint access is fetched, stored, refreshed and announced. A fixture starts the engine
 * pointed at both doubles; tests set the backend's canned answer, act through the HTTP routes or
 * run the refresh and recheck coroutines on the engine's executor, then compare the reply, the
 * status held in the models state and the requests the backend recorded. The engine starts signed
 * out, so a test that needs the backend must sign in first. Refresh timing uses a clock the
 * fixture owns.
 */
#include "active_model/address.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "doubles/identity_double.hpp"
#include "json/value.hpp"
#include "llm_api/access.hpp"
#include "llm_api/llm_api.hpp"
#include "llm_events.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace tessivar::testing {
namespace {

using namespace std::chrono_literals;
using doubles::BackendAnswer;

constexpr const char* kClientId = "test-client";
constexpr const char* kCustomAccessPath = "/custom-endpoint/access";

class LlmAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
    // engine_.
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kClientId);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
    app_ = engine_->add_client("shellet");
    // Puts now_ behind the refresh window, so a test moves time by assigning it instead of
    // sleeping. It is atomic so that the engine's executor can read it while the test thread
    // writes.
    engine_->state().custom_access_checked_at->set_clock([this] { return now_.load(); });
  }

  // The qualifier is needed: inside the class a plain sign_in would find this member and not the
  // namespace function.
  void sign_in() { testing::sign_in(*engine_, hub_); }

  HttpReply post_access(const std::string& secret, std::string body = "{}") {
    return engine_->call(RequestSpec{"POST",
                                     "/engine/v1/custom-endpoint/access",
                                     secret,
                                     {{"Content-Type", "application/json"}},
                                     std::move(body),
                                     {}});
  }
  // The tests read the stored status and the request counts straight after this call, so it must
  // return only once the coroutine has ended.
  void refresh(bool force = false) {
    run_on(engine_->executor(), llm_api::refresh_custom_access(engine_->state(), force));
  }
  void recheck() { run_on(engine_->executor(), llm_api::recheck_custom_access(engine_->state_handle())); }
  std::optional<std::string> stored() { return active_model::custom_access_status(*engine_->state().models); }
  // Counts by method because GETs and POSTs share one path: after seven POSTs and one refresh,
  // asked() is 1.
  std::size_t asked(const char* method = "GET") {
    std::size_t n = 0;
    for (const auto& r : backend_.received(kCustomAccessPath)) n += r.method == method;
    return n;
  }
  void store(const char* answer) {
    active_model::apply_access_answer(*engine_->state().models, json::parse(answer).value());
  }

  // ca_ takes its path from identity_, so identity_ must be declared first. Both doubles also
  // stand before engine_: members are destroyed in reverse order, and the engine must go while the
  // servers it calls still exist.
  doubles::IdentityDouble identity_{kClientId};
  doubles::BackendDouble backend_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_, app_;
  std::atomic<llm_api::AccessClock::time_point> now_{llm_api::AccessClock::time_point(1000h)};
};

TEST_F(LlmAccessTest, SignedOutBothRoutesAnswerBackendUnavailable) {
  auto get = engine_->get("/engine/v1/custom-endpoint/access", app_);
  EXPECT_EQ(get.status, 502);
  EXPECT_EQ(get.body, R"({"error":{"code":"backend_unavailable","message":"Sign in to Tessivar Hub first."}})");
  auto post = post_access(hub_);
  EXPECT_EQ(post.status, 502);
  EXPECT_EQ(post.body, get.body);
  EXPECT_EQ(backend_.received(kCustomAccessPath).size(), 0u);
}

TEST_F(LlmAccessTest, PostFromAnotherAppIsRefusedBeforeTheBackend) {
  // Signing in first rules out the signed-out 502, so the 403 has to come from the hub check.
  sign_in();
  auto r = post_access(app_);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":{"code":"hub_only","message":"Change the model source in Tessivar Hub > )"
                    R"(Settings > Models."}})");
  EXPECT_EQ(backend_.received(kCustomAccessPath).size(), 0u);
}

// The body is read before the hub check, so another app's unreadable body
// gets the reader's refusal; none reaches the backend.
TEST_F(LlmAccessTest, PostBodyIsReadBeforeTheHubCheck) {
  sign_in();
  struct Case {
    const char* what;
    bool hub;
    const char* type;
    const char* body;
    int status;
    const char* reply;
  };
  // The columns count characters: the cut-off object is 10 long and fails at column 10, the empty
  // body at column 0, and the bracket after the comma in [1,] is character 4. The last row's 7 is
  // valid JSON, so it passes the reader and meets the hub check.
  const Case cases[] = {
      {"another app, not JSON by type", false, "text/plain", "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"another app, malformed", false, "application/json", R"({"reason":)", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 10"},
      {"another app, empty", false, "application/json", "", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"the hub, malformed", true, "application/json", "[1,]", 400,
       "Failed to parse the request body as JSON: trailing comma at line 1 column 4"},
      {"another app, any value", false, "application/json", "7", 403,
       R"({"error":{"code":"hub_only","message":"Change the model source in Tessivar Hub > Settings > Models."}})"},
  };
  for (const Case& c : cases) {
    auto r = engine_->call(RequestSpec{
        "POST", "/engine/v1/custom-endpoint/access", c.hub ? hub_ : app_, {{"Content-Type", c.type}}, c.body, {}});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
  }
  EXPECT_EQ(backend_.received(kCustomAccessPath).size(), 0u);
  // The hub's body of any JSON value goes to the backend as it came.
  backend_.set_access_answer("POST", {200, R"({"status":"pending"})"});
  auto r = post_access(hub_, R"(["why",1])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"pending"})");
  auto sent = backend_.received(kCustomAccessPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"(["why",1])");
}

// What the backend answers GET with, and what the app gets and the engine keeps.
TEST_F(LlmAccessTest, GetSituations) {
  sign_in();
  // Far below the last row's 1500ms delay, so that row runs into the limit while the rows without
  // a delay do not.
  engine_->state().custom_access_checked_at->set_timeout(300ms);
  struct Case {
    const char* what;
    BackendAnswer answer;
    int status;
    std::string body;  // empty: only the prefix of a 502 is checked
    std::optional<std::string> stored;
  };
  // Rows share one engine, so a stored value can come from an earlier row. The 404 hands its
  // pending body to the app but leaves approved in place. The 200 that is not JSON reaches the app
  // as null and clears the status, and the late approved must not be stored.
  const Case cases[] = {
      {"approved",
       {200, R"({"status":"approved","extra":[1]})"},
       200,
       R"({"extra":[1],"status":"approved"})",
       "approved"},
      {"404 with JSON", {404, R"({"status":"pending"})"}, 404, R"({"status":"pending"})", "approved"},
      {"pending", {200, R"({"status":"pending"})"}, 200, R"({"status":"pending"})", "pending"},
      {"not JSON", {200, "<html>", "text/html"}, 200, "null", std::nullopt},
      {"slower than the limit", {200, R"({"status":"approved"})", "application/json", 1500ms}, 502, "", std::nullopt},
  };
  for (const Case& c : cases) {
    backend_.set_access_answer("GET", c.answer);
    auto r = engine_->get("/engine/v1/custom-endpoint/access", app_);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.body.empty()) {
      EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":"backend_unavailable","message":"Could not reach Tessivar: )"))
          << c.what << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
    EXPECT_EQ(stored(), c.stored) << c.what;
  }
  auto sent = backend_.received(kCustomAccessPath);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].header("Authorization").starts_with("Bearer ")) << sent[0].header("Authorization");
}

TEST_F(LlmAccessTest, PostCodeTable) {
  sign_in();
  struct Case {
    const char* what;
    BackendAnswer answer;
    int status;
    std::string body;
  };
  // The code is taken from error, or from an object nested under message. The revoked and
  // unverified codes get the engine's own wording, so the "m" sent with email_unverified is
  // dropped, while too_many keeps the backend's text. Without a code the reply says
  // request_failed, and without a message it names the HTTP status. A 201 reaches the app as 200.
  const Case cases[] = {
      {"201 stores", {201, R"({"status":"pending"})"}, 200, R"({"status":"pending"})"},
      {"email_unverified",
       {403, R"({"error":"email_unverified","message":"m"})"},
       403,
       R"({"error":{"code":"email_unverified","message":"Verify your account email first, then send the request."}})"},
      {"nested access_revoked",
       {403, R"({"message":{"error":"access_revoked"}})"},
       403,
       R"({"error":{"code":"access_revoked","message":"Your access was revoked. Contact support to appeal."}})"},
      {"endpoint_revoked",
       {409, R"({"error":"endpoint_revoked"})"},
       409,
       R"({"error":{"code":"endpoint_revoked","message":"Access to this endpoint was revoked. Contact support to appeal."}})"},
      {"own texts",
       {400, R"({"error":"too_many","message":"Slow down."})"},
       400,
       R"({"error":{"code":"too_many","message":"Slow down."}})"},
      {"message only",
       {429, R"({"message":"Later."})"},
       429,
       R"({"error":{"code":"request_failed","message":"Later."}})"},
      {"not JSON",
       {502, "Bad gateway", "text/plain"},
       502,
       R"({"error":{"code":"request_failed","message":"The request failed (HTTP 502)."}})"},
  };
  for (const Case& c : cases) {
    backend_.set_access_answer("POST", c.answer);
    auto r = post_access(hub_, R"({"reason":"testing"})");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(stored(), "pending") << c.what;  // only the 201 stored
  }
  auto sent = backend_.received(kCustomAccessPath);
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"reason":"testing"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // A POST never stamps the check: the next unforced refresh asks.
  refresh();
  EXPECT_EQ(asked(), 1u);
}

TEST_F(LlmAccessTest, RefreshWindowIsSixHundredSeconds) {
  sign_in();
  backend_.set_access_answer("GET", {200, R"({"status":"approved"})"});
  refresh();
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(stored(), "approved");
  auto checked = now_.load();

  backend_.set_access_answer("GET", {500, R"({"status":"revoked"})"});
  // At 599s the last check still counts; at exactly 600s it has expired, so the limit itself is on
  // the asking side.
  now_ = checked + 599s;
  refresh();
  EXPECT_EQ(asked(), 1u);
  now_ = checked + 600s;
  refresh();
  EXPECT_EQ(asked(), 2u);
  EXPECT_EQ(stored(), "approved");  // a 500 changes nothing...
  // One second after the 500. Had that answer been stamped, only 1s of a new window would have
  // passed and the count would stay at 2.
  now_ = checked + 601s;
  refresh();
  EXPECT_EQ(asked(), 3u);  // ...and leaves the check time where it was

  backend_.set_access_answer("GET", {200, R"({"status":"pending"})"});
  refresh(true);  // forced: asks whatever the window
  EXPECT_EQ(stored(), "pending");
  EXPECT_EQ(asked(), 4u);
}

TEST_F(LlmAccessTest, SignedOutRefreshClearsWithoutAsking) {
  // Signed out, the status has to be set directly; without it an empty result would prove nothing
  // about clearing.
  store(R"({"status":"approved","anyEndpoint":true})");
  refresh();
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(backend_.received(kCustomAccessPath).size(), 0u);
}

TEST_F(LlmAccessTest, TwoRefreshesAtOnceBothAskAndStore) {
  sign_in();
  // The 200ms delay keeps the first request open while the second starts. Both are spawned before
  // either future is waited on, and get() rethrows whatever a coroutine threw.
  backend_.set_access_answer("GET", {200, R"({"status":"approved"})", "application/json", 200ms});
  auto ex = engine_->executor();
  auto a = boost::asio::co_spawn(ex, llm_api::refresh_custom_access(engine_->state(), true), boost::asio::use_future);
  auto b = boost::asio::co_spawn(ex, llm_api::refresh_custom_access(engine_->state(), true), boost::asio::use_future);
  a.get();
  b.get();
  EXPECT_EQ(asked(), 2u);
  EXPECT_EQ(stored(), "approved");
  // Both stamped: an unforced refresh right after asks nothing.
  refresh();
  EXPECT_EQ(asked(), 2u);
}

TEST_F(LlmAccessTest, RecheckAnnouncesOnlyAChangedStatusText) {
  store(R"({"status":"approved"})");
  auto sub = runtime::subscribe(engine_->state().events);
  recheck();  // signed out: the stored answer goes
  // The test relies on events_of taking events out of the subscription: the one counted here must
  // not show up again in the empty check after the second recheck.
  auto published = events_of(sub, "llm.changed");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0]["customAccess"].is_null());
  recheck();
  EXPECT_TRUE(events_of(sub, "llm.changed").empty());

  sign_in();
  // Has the same status text as the coming answer but no origins. The recheck then fills
  // custom_origins while the status stays approved, and that alone must publish nothing.
  store(R"({"status":"approved","endpoints":[]})");
  backend_.set_access_answer(
      "GET", {200, R"({"status":"approved","endpoints":[{"origin":"https://a.test","status":"approved"}]})"});
  recheck();
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(engine_->state().models->copy_saved().custom_origins, std::vector<std::string>{"https://a.test"});
  EXPECT_TRUE(events_of(sub, "llm.changed").empty());
}

// The status route answers what was stored before it and starts the
// re-check, whose event carries what it found.
TEST_F(LlmAccessTest, StatusRouteStartsTheRecheck) {
  store(R"({"status":"approved"})");
  auto sub = runtime::subscribe(engine_->state().events);
  auto r = engine_->get("/engine/v1/llm", app_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body).value()["customAccess"], "approved");
  std::vector<nlohmann::json> published;
  // The re-check may end after the reply, so the event is polled for: up to 200 waits of 10ms,
  // about 2s, before the size check fails.
  for (int i = 0; i < 200 && published.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    published = events_of(sub, "llm.changed");
  }
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0]["customAccess"].is_null());
  // This GET starts a re-check too, but the status is already cleared, so nothing moves. The event
  // must equal the route's whole body, not just its customAccess field.
  auto after = json::parse(engine_->get("/engine/v1/llm", app_).body).value();
  EXPECT_EQ(after, published[0]);
}

}  // namespace
}  // namespace tessivar::testing
