/*
 * Sends chat requests for a hosted model through a running test engine and follows each to its
 * end: refused by the engine, refused by the service, or rewritten, forwarded and booked as usage.
 * Doubles stand in for the identity service and the backend. Tests set the backend's answer, sign
 * in where needed and subscribe to events before they post, since events and answers must be in
 * place first. They then compare the reply with what the backend received, the events, the usage
 * rows and the number of running jobs.
 */
#include "api/app_state.hpp"
#include "catalog_api/hosted_catalog.hpp"
#include "doubles/identity_double.hpp"
#include "json/value.hpp"
#include "llm_events.hpp"
#include "support/test_engine.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace tessivar::testing {
namespace {

using doubles::BackendAnswer;

// Given to both the identity double and the engine's auth settings, so the two agree on the client
// id.
constexpr const char* kRoadClient = "test-client";
// The path on the backend, not the one the app calls: apps post to /v1/chat/completions and the
// engine forwards to this one.
constexpr const char* kHostedChatPath = "/models/hosted/v1/chat/completions";
// Tests also compare a case's body with this constant to tell a whole reply from a streamed one.
constexpr const char* kHostedChat = R"({"messages":[{"role":"user","content":"Hi"}]})";
constexpr const char* kHostedStreamChat = R"({"messages":[{"role":"user","content":"Hi"}],"stream":true})";

class HostedRoadTest : public ::testing::Test {
 protected:
  // The default list is open and offers tess-1, so a test that changes nothing gets past the list
  // checks. The engine is built last because its settings are made from both doubles.
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    backend_.set_answer("GET", "/models/hosted", BackendAnswer{200, R"({"open":true,"models":[{"id":"tess-1"}]})"});
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kRoadClient);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
    app_ = engine_->add_client("shellet");
  }
  // The hub signs in while post() sends as the app: the sign-in holds for the engine, not just for
  // the client that made it.
  void sign_in() { ASSERT_TRUE(engine_->sign_in(hub_)); }
  // The model always comes from the x-engine-model header added here, so a body needs no model
  // field. The caller's headers go first and these two are appended.
  HttpReply post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {},
                 const std::string& path = "/v1/chat/completions") {
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("x-engine-model", "tessivar:tess-1");
    return engine_->call(RequestSpec{"POST", path, app_, std::move(headers), body, {}});
  }
  nlohmann::json rows() { return usage::view(*engine_->state().usage)["rows"]; }
  // Stays at 1 while a stream is open and must be back at 0 after a request ends, however it ends.
  // A count left behind would mean the engine still thinks it is busy.
  std::uint64_t jobs() { return engine_->state().lifecycle->jobs(); }

  // The order of these members matters. The CA variable needs the identity double's file, and the
  // engine is declared after the doubles and the variable, so it is destroyed while they still
  // exist.
  doubles::IdentityDouble identity_{kRoadClient};
  doubles::BackendDouble backend_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_, app_;
};

// The text is joined without escaping, so code and message must hold no quotes or backslashes.
// Replies are compared byte for byte, which also fixes the order of the keys.
std::string hosted_refusal(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}";
}

// The refusals in the order the route checks them, each with its event.
TEST_F(HostedRoadTest, RefusalOrderAndEvents) {
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<BackendAnswer> list;  // the hosted list, when not the default open one
    bool signed_in;
    int status;
    std::string reply;
    bool event;
  };
  // Eighty characters is the longest task allowed. One more is refused with 400 below, while
  // exactly eighty gets through to the list check and its 409.
  const std::string task80(80, 'a');
  // The order shows because the early cases fail later checks as well. The signed-out request to
  // /v1/completions gets 400 rather than 401, and a closed or missing model gets 409 before anyone
  // is asked to sign in. The malformed bodies need a signed-in engine to be reached.
  const Case cases[] = {
      {"completions first, even signed out",
       "/v1/completions",
       {},
       kHostedChat,
       std::nullopt,
       false,
       400,
       hosted_refusal("not_supported", "Tessivar Models answer chat requests only."),
       true},
      {"81 characters of task",
       "/v1/chat/completions",
       {{"x-engine-task", task80 + "b"}},
       kHostedChat,
       std::nullopt,
       false,
       400,
       hosted_refusal("invalid_task", "x-engine-task must be 1-80 letters, digits, dashes or underscores."),
       true},
      {"a dot in the task",
       "/v1/chat/completions",
       {{"x-engine-task", "a.b"}},
       kHostedChat,
       std::nullopt,
       false,
       400,
       hosted_refusal("invalid_task", "x-engine-task must be 1-80 letters, digits, dashes or underscores."),
       true},
      {"not open",
       "/v1/chat/completions",
       {{"x-engine-task", task80}},
       kHostedChat,
       BackendAnswer{200, R"({"open":false,"models":[{"id":"tess-1"}]})"},
       false,
       409,
       hosted_refusal("models_not_open",
                      "Tessivar Models open soon. Pick a model on this computer or your own endpoint for now."),
       true},
      {"not offered",
       "/v1/chat/completions",
       {},
       kHostedChat,
       BackendAnswer{200, R"({"open":true,"models":[{"id":"x"}]})"},
       false,
       409,
       hosted_refusal(
           "model_unavailable",
           "The Tessivar Models model picked for this session is not in the catalog anymore. Pick another one."),
       true},
      {"signed out",
       "/v1/chat/completions",
       {},
       kHostedChat,
       std::nullopt,
       false,
       401,
       hosted_refusal("sign_in_required", "Sign in to Tessivar Hub to use Tessivar Models."),
       true},
      {"Expert help publishes nothing",
       "/v1/chat/completions",
       {{"x-engine-label", "Expert help"}},
       kHostedChat,
       std::nullopt,
       false,
       401,
       hosted_refusal("sign_in_required", "Sign in to Tessivar Hub to use Tessivar Models."),
       false},
      {"not JSON: no event",
       "/v1/chat/completions",
       {},
       "{",
       std::nullopt,
       true,
       400,
       hosted_refusal("invalid_request", "The body must be JSON."),
       false},
      {"an array: no event",
       "/v1/chat/completions",
       {},
       "[]",
       std::nullopt,
       true,
       400,
       hosted_refusal("invalid_request", "The body must be a JSON object."),
       false},
  };
  // Signing in happens once and is not undone, so the cases that need a signed-out engine must
  // stand before the first signed-in one.
  bool signed_in = false;
  for (const Case& c : cases) {
    if (c.signed_in && !signed_in) {
      sign_in();
      signed_in = true;
    }
    // The hosted list is cached: each case reads its own afresh.
    backend_.set_answer("GET", "/models/hosted",
                        c.list.value_or(BackendAnswer{200, R"({"open":true,"models":[{"id":"tess-1"}]})"}));
    engine_->state().hosted = std::make_shared<catalog_api::HostedCache>();
    // A new subscription for each case keeps a refusal from an earlier case out of its count.
    auto sub = runtime::subscribe(engine_->state().events);
    auto r = post(c.body, c.headers, c.path);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
    auto events = events_of(sub, "hosted.refused");
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << c.what;
    if (c.event) {
      EXPECT_EQ(events[0]["status"], c.status) << c.what;
      EXPECT_EQ(events[0]["model"], "tessivar:tess-1") << c.what;
      EXPECT_EQ(events[0]["app"], "shellet") << c.what;
      // The event carries the error object without its wrapper. Wrapped again, it must give the
      // same bytes as the reply, so listeners and the app see the same code and message.
      EXPECT_EQ(json::write_compact(nlohmann::json{{"error", events[0]["error"]}}), c.reply) << c.what;
    }
  }
  // No refused case may reach the chat path of the hosted service or leave a job counted.
  EXPECT_TRUE(backend_.received(kHostedChatPath).empty());
  EXPECT_EQ(jobs(), 0u);
}

// The body and headers as the hosted service got them.
TEST_F(HostedRoadTest, RewriteOnTheWire) {
  sign_in();
  // Each part of this request tests one rewrite. The model "x" gives way to tess-1,
  // chat_template_kwargs is dropped, the effort header's "max" wins over "low" in the body, and
  // stream_options is added so that the service reports usage even though the app did not ask.
  auto r = post(R"({"model":"x","chat_template_kwargs":{"a":1},"reasoning_effort":"low","messages":[],"stream":true})",
                {{"x-engine-effort", "max"}, {"x-engine-task", "summary_1"}, {"x-engine-run", "r1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto got = backend_.received(kHostedChatPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0].body,
      R"({"messages":[],"model":"tess-1","reasoning_effort":"max","stream":true,"stream_options":{"include_usage":true}})");
  // A result of 0 from rfind with start 0 means the value begins with this prefix; the rest of the
  // token is not fixed.
  EXPECT_EQ(got[0].header("authorization").rfind("Bearer at-", 0), 0u);
  // The task travels on under another header name, while the effort header is not forwarded
  // because its value is already in the body.
  EXPECT_EQ(got[0].header("x-tessivar-task"), "summary_1");
  EXPECT_EQ(got[0].header("x-engine-effort"), "");
  // Neither the engine's usage chunk nor the billing chunk reach the app.
  EXPECT_EQ(r.body.find("\"choices\":[]"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos);
}

// A run is noted once the route's checks pass: a refused request leaves no
// trace, an accepted one one note with the hosted choice.
TEST_F(HostedRoadTest, TheRunIsNotedOnceTheChecksPass) {
  // One subscription spans all three posts, so a note left by either refused request would show
  // up. The 401 comes from the missing sign-in, the 400 from a body that is not an object.
  auto sub = runtime::subscribe(engine_->state().events);
  const std::vector<std::pair<std::string, std::string>> run = {{"x-engine-run", "r1"}};
  EXPECT_EQ(post(kHostedChat, run).status, 401);
  EXPECT_TRUE(events_of(sub, "llm.session").empty());
  sign_in();
  EXPECT_EQ(post("[]", run).status, 400);
  EXPECT_TRUE(events_of(sub, "llm.session").empty());
  ASSERT_EQ(post(kHostedChat, run).status, 200);
  auto noted = events_of(sub, "llm.session");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0]["app"], "shellet");
  EXPECT_EQ(noted[0]["run"], "r1");
  EXPECT_EQ(noted[0]["choice"], "tessivar:tess-1");
  EXPECT_EQ(noted[0]["model"], "tess-1");
  EXPECT_EQ(noted[0]["source"], "tessivar");
}

TEST_F(HostedRoadTest, NoTaskNoTaskHeader) {
  sign_in();
  ASSERT_EQ(post(kHostedChat).status, 200);
  EXPECT_EQ(backend_.received(kHostedChatPath).at(0).header("x-tessivar-task"), "");
}

// Credits come from the billing report, tokens from the usage report.
TEST_F(HostedRoadTest, BookedFromTheReports) {
  sign_in();
  // Puts both reports in the last data chunk: 30 and 4 tokens, and 0.25 credits, which are booked
  // as 250 thousandths.
  const std::string billing_with_usage =
      R"(data: {"choices":[],"usage":{"prompt_tokens":30,"completion_tokens":4},"tessivar":{"credits":0.25,"source":"included"}})"
      "\n\n";
  // Credits are booked in thousandths, so credit_milli 2250 stands for 2.25 credits. When answer
  // is empty the double's built-in reply is used. app_sees_usage concerns the streamed cases,
  // where the usage chunk reaches the app only if its own request asked for it.
  const struct {
    const char* what;
    std::string body;
    std::optional<BackendAnswer> answer;
    std::uint64_t input, output, credit_milli;
    bool app_sees_usage;
  } cases[] = {
      {"whole, top-level report", kHostedChat, std::nullopt, 13, 5, 2250, false},
      {"streamed, billing in its own chunk", kHostedStreamChat, std::nullopt, 13, 5, 1500, false},
      {"streamed, the app's own usage ask", R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})",
       std::nullopt, 13, 5, 1500, true},
      {"usage and billing in one last chunk", kHostedStreamChat,
       BackendAnswer{200,
                     "",
                     "text/event-stream",
                     {},
                     {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}\n\n", billing_with_usage,
                      "data: [DONE]\n\n"}},
       30, 4, 250, false},
  };
  for (const auto& c : cases) {
    // Clearing the book first leaves exactly one row per case, so the sums of earlier cases cannot
    // mix in.
    ASSERT_TRUE(usage::reset(*engine_->state().usage));
    // Without the else branch, an answer set by an earlier case would still be served here.
    if (c.answer) backend_.set_answer("POST", kHostedChatPath, *c.answer);
    else backend_.clear_answer("POST", kHostedChatPath);
    auto r = post(c.body);
    ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
    // The billing report stays in a whole reply but is taken out of a stream. A match is therefore
    // expected only for the non-streamed body with the built-in answer.
    EXPECT_EQ(r.body.find("\"tessivar\"") != std::string::npos, !c.answer && c.body == kHostedChat) << c.what << r.body;
    // A whole reply keeps its usage object. A stream shows one only when the app asked, even
    // though the engine always needs it for the booking.
    EXPECT_EQ(r.body.find("\"usage\"") != std::string::npos, c.app_sees_usage || c.body == kHostedChat)
        << c.what << r.body;
    auto booked = rows();
    ASSERT_EQ(booked.size(), 1u) << c.what;
    EXPECT_EQ(booked[0]["model"], "tessivar:tess-1") << c.what;
    EXPECT_EQ(booked[0]["input"], c.input) << c.what;
    EXPECT_EQ(booked[0]["output"], c.output) << c.what;
    EXPECT_EQ(booked[0]["creditMilli"], c.credit_milli) << c.what;
    // A credit report arrived in each case, so no request may count as unpriced.
    EXPECT_EQ(booked[0]["unpriced"], 0) << c.what;
  }
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(HostedRoadTest, ServiceRefusalsGoThroughTheMapping) {
  sign_in();
  // The service's flat error becomes the engine's own shape: 402 turns into the code
  // insufficient_credits and the message is kept. The balance goes to the app in the reply, but
  // the event leaves it out.
  backend_.set_answer("POST", kHostedChatPath,
                      BackendAnswer{402, R"({"statusCode":402,"message":"No credits left.","balance":0})"});
  auto sub = runtime::subscribe(engine_->state().events);
  auto r = post(kHostedChat);
  EXPECT_EQ(r.status, 402);
  EXPECT_EQ(r.body, R"({"error":{"balance":0,"code":"insufficient_credits","message":"No credits left."}})");
  auto events = events_of(sub, "hosted.refused");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::write_compact(events[0]["error"]), R"({"code":"insufficient_credits","message":"No credits left."})");
  // A request the service refused is not usage: no row is booked and its job is over.
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(HostedRoadTest, AStreamThatBreaksOffBooksOnce) {
  sign_in();
  // The backend sends one content chunk and breaks off before the second, so neither a usage
  // report nor a billing report arrives.
  backend_.set_answer(
      "POST", kHostedChatPath,
      BackendAnswer{200,
                    "",
                    "text/event-stream",
                    {},
                    {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}\n\n", "never sent"},
                    true});
  // A raw connection is used because the reply has no proper end, and the test needs the bytes as
  // they came, including the chunk framing.
  Connection conn(engine_->port());
  RequestSpec spec{"POST",
                   "/v1/chat/completions",
                   app_,
                   {{"Content-Type", "application/json"}, {"x-engine-model", "tessivar:tess-1"}},
                   kHostedStreamChat,
                   {}};
  conn.send(render(spec, engine_->port()));
  ASSERT_TRUE(conn.closed_within(std::chrono::seconds(10)));
  std::string got = conn.take_buffered();
  // The 200 has already gone out when the backend breaks off, so the app can tell the failure only
  // from the missing final chunk.
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("\"content\":\"x\""), std::string::npos) << got;
  // Broken off: the app never gets the last chunk of the body.
  EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << got;
  // There is no waiting here: the row must be booked by the time the app's connection is closed.
  auto booked = rows();
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_EQ(booked[0]["requests"], 1);
  // With no usage report the tokens are estimated, and with no billing report the request has no
  // price, so it counts under both.
  EXPECT_EQ(booked[0]["estimated"], 1);
  EXPECT_EQ(booked[0]["unpriced"], 1);
  EXPECT_EQ(jobs(), 0u);
}

// Here the app goes away rather than the backend. The double sends one chunk and then holds the
// stream open, so only the disconnect can end the request.
TEST_F(HostedRoadTest, DisconnectMidStreamBooksOnce) {
  sign_in();
  BackendAnswer held{200, "", "text/event-stream"};
  held.chunks = {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}\n\n"};
  held.hold = true;
  backend_.set_answer("POST", kHostedChatPath, held);
  {
    // Leaving this block destroys the connection, and that is the disconnect under test.
    Connection conn(engine_->port());
    RequestSpec spec{"POST",
                     "/v1/chat/completions",
                     app_,
                     {{"Content-Type", "application/json"}, {"x-engine-model", "tessivar:tess-1"}},
                     kHostedStreamChat,
                     {}};
    conn.send(render(spec, engine_->port()));
    // Waiting for the first data line makes sure the stream is running before the connection
    // closes; otherwise the job count could be read too early.
    std::string got = conn.read_until("data: ");
    ASSERT_NE(got.find("200"), std::string::npos) << got;
    EXPECT_EQ(jobs(), 1u);
  }
  // The engine notices the disconnect on its own time, so the test polls for up to 10 seconds. It
  // waits for both the job count and the row, as either may change first.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((jobs() != 0 || rows().empty()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(jobs(), 0u);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]["requests"], 1);
}

// A base address written with trailing slashes still gives one slash.
TEST(HostedRoadAddress, TrailingSlashesOfTheBackendAddress) {
  doubles::IdentityDouble identity{kRoadClient};
  doubles::BackendDouble backend;
  ASSERT_TRUE(identity.ok());
  ScopedEnv ca{"CURL_CA_BUNDLE", identity.ca_file().string()};
  backend.set_answer("GET", "/models/hosted", BackendAnswer{200, R"({"open":true,"models":[{"id":"tess-1"}]})"});
  TestEngineOptions options;
  options.auth = doubles::auth_config(identity, backend, kRoadClient);
  options.auth.backend_url += "//";
  TestEngine engine(options);
  std::string hub = engine.add_client("hub");
  std::string app = engine.add_client("shellet");
  ASSERT_TRUE(engine.sign_in(hub));
  auto r = engine.call(RequestSpec{"POST",
                                   "/v1/chat/completions",
                                   app,
                                   {{"Content-Type", "application/json"}, {"x-engine-model", "tessivar:tess-1"}},
                                   kHostedChat,
                                   {}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The double records requests by path, so one request under exactly this path shows that no
  // extra slash was sent.
  EXPECT_EQ(backend.received(kHostedChatPath).size(), 1u);
}

}  // namespace
}  // namespace tessivar::testing
