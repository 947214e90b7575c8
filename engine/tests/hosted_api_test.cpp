/*
 * Checks how the engine answers for the hosted models service, first the mapping of a failure to a
 * refusal and then the route that sets the usage choice. The mapping is called directly with a
 * status and a body. The route is driven from end to end: a client's PUT goes through a running
 * engine to the backend double, and the test compares what the double received, what the client
 * got back and which hosted.choice events were sent. The fixture starts the engine signed out, so
 * a test that should reach the backend signs in first.
 */
#include "api/app_state.hpp"
#include "doubles/identity_double.hpp"
#include "hosted_api/refusal.hpp"
#include "json/value.hpp"
#include "llm_events.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessivar::testing {
namespace {

using doubles::BackendAnswer;

// An error object that has a code passes whole. Otherwise the other members are copied, without
// statusCode, and the code is set: 401 and 403 give sign_in_required, 402 insufficient_credits,
// 429 rate_limited, 503 tessivar_unavailable, while at 400 a non-empty "error" text is the code
// and tessivar_error stands in for a missing one. So {"code":"x","detail":1} at 402 keeps detail
// and loses "x". An empty message counts as none, and 401 does not use the service's message.
TEST(HostedMapError, StatusBodyToRefusal) {
  const struct {
    const char* what;
    std::uint16_t status;
    std::string body;
    // Differs from the status given only when that is no HTTP status: 1000 is answered with 502,
    // while 302 stays 302.
    std::uint16_t refusal_status;
    std::string error;  // the error object, compact
  } cases[] = {
      {"an error object with a code passes whole", 402,
       R"({"error":{"code":"out_of_credits","message":"Top up.","topUp":"https://x"},"message":"m"})", 402,
       R"({"code":"out_of_credits","message":"Top up.","topUp":"https://x"})"},
      {"a code of any type is enough to pass", 400, R"({"error":{"code":7}})", 400, R"({"code":7})"},
      {"statusCode and message are not copied, the rest is", 402,
       R"({"statusCode":402,"message":"Not enough credits.","balance":0})", 402,
       R"({"balance":0,"code":"insufficient_credits","message":"Not enough credits."})"},
      {"401 always asks to sign in again", 401, R"({"message":"jwt expired"})", 401,
       R"({"code":"sign_in_required","message":"Sign in to Tessivar Hub again to use Tessivar Models."})"},
      {"403 signs in too, with the service's message", 403, R"({"message":"Blocked."})", 403,
       R"({"code":"sign_in_required","message":"Blocked."})"},
      {"a text error is the code; an empty message is none", 400, R"({"error":"bad_model","message":""})", 400,
       R"({"code":"bad_model","message":"Tessivar Models refused this request."})"},
      {"an empty error text is no code", 400, R"({"error":""})", 400,
       R"({"code":"tessivar_error","message":"Tessivar Models refused this request."})"},
      {"an error object without code is no pass-through", 429, R"({"error":{"message":"slow"}})", 429,
       R"({"code":"rate_limited","message":"Tessivar Models refused this request."})"},
      {"not JSON at 503", 503, "<html>busy</html>", 503,
       R"({"code":"tessivar_unavailable","message":"Tessivar Models are not answering right now. Try again in a moment."})"},
      {"empty at 429", 429, "", 429, R"({"code":"rate_limited","message":"Tessivar Models refused this request."})"},
      {"a replaced code", 402, R"({"code":"x","detail":1})", 402,
       R"({"code":"insufficient_credits","detail":1,"message":"Tessivar Models refused this request."})"},
      {"3xx is a refusal like a 4xx", 302, "", 302,
       R"({"code":"tessivar_error","message":"Tessivar Models refused this request."})"},
      {"no HTTP status: 502, coded by what was sent", 1000, "", 502,
       R"({"code":"tessivar_unavailable","message":"Tessivar Models are not answering right now. Try again in a moment."})"},
      {"an array body copies nothing", 400, "[1,2]", 400,
       R"({"code":"tessivar_error","message":"Tessivar Models refused this request."})"},
  };
  for (const auto& c : cases) {
    auto r = hosted_api::map_error(c.status, c.body);
    EXPECT_EQ(r.status, c.refusal_status) << c.what;
    // The object is written with its members sorted by name, so balance comes before code although
    // the service sent it last.
    EXPECT_EQ(json::write_compact(r.error), c.error) << c.what;
  }
}

constexpr const char* kUsageClient = "test-client";
// The path on the backend; clients use the engine's own /engine/v1/hosted/usage, which put()
// calls.
constexpr const char* kUsagePath = "/billing/hosted/usage";

// The engine is declared after the doubles it talks to, so it is destroyed before them. Each test
// gets a fixture of its own and with it a new engine and an empty list of received requests.
class HostedUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kUsageClient);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
    app_ = engine_->add_client("shellet");
  }
  // Done as the hub client, while put() calls as app_: the choice can be set by a client that did
  // not sign in itself.
  void sign_in() { ASSERT_TRUE(engine_->sign_in(hub_)); }
  HttpReply put(std::string body) {
    return engine_->call(RequestSpec{
        "PUT", "/engine/v1/hosted/usage", app_, {{"Content-Type", "application/json"}}, std::move(body), {}});
  }

  doubles::IdentityDouble identity_{kUsageClient};
  doubles::BackendDouble backend_;
  // Set while the fixture is built, so it is in place before SetUp starts the engine; it reads
  // identity_ and must stay below it.
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_, app_;
};

TEST_F(HostedUsageTest, SignedOutAsksNothingOfTheBackend) {
  auto r = put(R"({"usePurchased":true})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":{"code":"sign_in_required","message":"Sign in to Tessivar Hub first."}})");
  EXPECT_TRUE(backend_.received(kUsagePath).empty());
}

TEST_F(HostedUsageTest, BackendAnswers) {
  sign_in();
  // The body is what the client sends and sent is what must reach the backend. The engine builds
  // that anew from the one member it knows: {"usePurchased":false,"other":1} goes on without
  // other, and {} becomes {"usePurchased":null}.
  struct Case {
    const char* what;
    std::string body;
    std::optional<BackendAnswer> answer;  // none: the double's own 204
    std::string sent;
    int status;
    std::string reply;
    // Expected when the backend accepts the choice; the 402 and 500 cases must announce nothing.
    bool event;
  };
  const Case cases[] = {
      {"204 empty is null", R"({"usePurchased":true})", std::nullopt, R"({"usePurchased":true})", 200, "null", true},
      {"a missing member is null", "{}", BackendAnswer{200, R"({"usePurchased":null,"balance":3})"},
       R"({"usePurchased":null})", 200, R"({"balance":3,"usePurchased":null})", true},
      {"false, and an answer that is not JSON", R"({"usePurchased":false,"other":1})",
       BackendAnswer{200, "ok", "text/plain"}, R"({"usePurchased":false})", 200, "null", true},
      {"402 not JSON", R"({"usePurchased":true})", BackendAnswer{402, "Payment Required", "text/plain"},
       R"({"usePurchased":true})", 402,
       R"({"error":{"code":"insufficient_credits","message":"Tessivar Models refused this request."}})", false},
      {"a 500 with the service's own error", R"({"usePurchased":true})",
       BackendAnswer{500, R"({"error":{"code":"db_down","message":"Later."}})"}, R"({"usePurchased":true})", 500,
       R"({"error":{"code":"db_down","message":"Later."}})", false},
      // A body that breaks off after the head is an empty body, not an
      // unreachable backend; what came before the break is not used.
      {"200 whose body breaks off", R"({"usePurchased":true})",
       BackendAnswer{.status = 200, .chunks = {R"({"balance":3})", "{}"}, .break_off = true},
       R"({"usePurchased":true})", 200, "null", true},
      {"402 whose body breaks off", R"({"usePurchased":false})",
       BackendAnswer{.status = 402, .chunks = {R"({"error":{"code":"x"}})", "{}"}, .break_off = true},
       R"({"usePurchased":false})", 402,
       R"({"error":{"code":"insufficient_credits","message":"Tessivar Models refused this request."}})", false},
  };
  for (const Case& c : cases) {
    if (c.answer) backend_.set_answer("PUT", kUsagePath, *c.answer);
    else backend_.clear_answer("PUT", kUsagePath);
    // Taken anew for each case and before the call, so that just this call's events are counted.
    auto sub = runtime::subscribe(engine_->state().events);
    std::size_t before = backend_.received(kUsagePath).size();
    auto r = put(c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
    auto sent = backend_.received(kUsagePath);
    ASSERT_EQ(sent.size(), before + 1) << c.what;
    EXPECT_EQ(sent.back().body, c.sent) << c.what;
    // A search from position 0 that returns 0 means "starts with"; the rest of the token changes
    // from run to run.
    EXPECT_EQ(sent.back().header("authorization").rfind("Bearer at-", 0), 0u) << c.what;
    auto events = events_of(sub, "hosted.choice");
    if (!c.event) {
      EXPECT_TRUE(events.empty()) << c.what;
      // Nothing more to compare, and events[0] below would not exist.
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.what;
    // The event repeats the choice that was sent, not the backend's answer: for {} it is
    // {"usePurchased":null}, although the reply also has a balance.
    EXPECT_EQ(json::write_compact(events[0]), c.sent) << c.what;
  }
}

// Signed in, so the refusal cannot come from a missing sign-in. A text is neither a boolean nor
// absent, so the request ends with 422 before the backend is asked.
TEST_F(HostedUsageTest, ABodyThatIsNoChoiceIsRefusedByTheReader) {
  sign_in();
  auto r = put(R"({"usePurchased":"yes"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(backend_.received(kUsagePath).empty());
}

}  // namespace
}  // namespace tessivar::testing
