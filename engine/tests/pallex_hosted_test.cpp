// The hosted creation service's client against the backend double, signed
// in through the identity double: the general call, the model list cache,
// result downloads and the models and voices routes.
#include "api/app_state.hpp"
#include "api/http/message.hpp"
#include "doubles/http_double.hpp"
#include "doubles/identity_double.hpp"
#include "json/value.hpp"
#include "llm_events.hpp"
#include "net/guard.hpp"
#include "pallex_api/hosted.hpp"
#include "paths/paths.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::pallex_api {
namespace {

using namespace std::chrono_literals;
using doubles::BackendAnswer;
using testing::run_on;
using testing::ScopedEnv;
using testing::TestEngine;
using testing::TestEngineOptions;

// Runs the hosted client inside a TestEngine whose sign-in and backend point at local doubles, so
// the tests can set the answers and read back what was sent. The fixture starts with nobody signed
// in, and a test calls sign_in itself when a call needs a token. Client coroutines go through run,
// which waits for them on the engine's executor, while the route tests ask the engine as an app
// would. Downloads come from a server of their own, ResultDouble, which can send a result of
// exactly the size limit or one byte more.
constexpr const char* kClientId = "test-client";

// The parse result is dereferenced unchecked, so this is for text that a test expects to be valid
// JSON.
nlohmann::json parsed(std::string_view text) { return *json::parse(text); }

class PallexHostedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the CA
    // file.
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    start("");
  }

  // A fresh engine whose backend address ends in `tail`.
  void start(const std::string& tail) {
    // The old engine is gone before the new one is made. The client is registered afresh below,
    // because the earlier secret belonged to the old engine.
    engine_.reset();
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kClientId);
    options.auth.backend_url += tail;
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
  }
  void sign_in() { testing::sign_in(*engine_, hub_); }
  api::AppState& state() { return engine_->state(); }

  // A Result has no empty state, which the future of a spawned task needs.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The task is taken by value, so it lives in this coroutine's frame until it has been awaited.
    auto held = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return *run_on(engine_->executor(), held(std::move(task)));
  }

  // The request is the same for each caller, so differing results come from the answer set on the
  // backend and from the sign-in.
  Result<nlohmann::json, MediaError> submit(std::optional<std::string> app = "pallex") {
    return run(hosted_request(state(), "POST", "/media/jobs", std::move(app), nlohmann::json{{"prompt", "a cat"}}));
  }

  doubles::IdentityDouble identity_{kClientId};
  doubles::BackendDouble backend_;
  // Must come after identity_, whose CA file it names; the engine is made later, in SetUp, and
  // finds the variable set.
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  // Declared below the doubles, so it is destroyed before the servers it talks to.
  std::unique_ptr<TestEngine> engine_;
  std::string hub_;
};

TEST_F(PallexHostedTest, CallCarriesTokenAppAndBody) {
  sign_in();
  backend_.set_answer("POST", "/media/jobs", BackendAnswer{201, R"({"id":"h-1"})"});
  auto answer = submit();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, parsed(R"({"id":"h-1"})"));
  auto sent = backend_.received("/media/jobs");
  ASSERT_EQ(sent.size(), 1u);
  // The token is issued at sign-in and not known here, so only the scheme in front of it is
  // checked.
  EXPECT_TRUE(sent[0].header("authorization").starts_with("Bearer ")) << sent[0].header("authorization");
  EXPECT_EQ(sent[0].header("x-tessivar-app"), "pallex");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"prompt":"a cat"})");

  // A poll: no app, no body.
  auto status = run(hosted_request(state(), "GET", "/media/jobs/h-1", std::nullopt, std::nullopt));
  ASSERT_TRUE(status);
  auto polled = backend_.received("/media/jobs/h-1");
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].method, "GET");
  // An empty value here means that the header was not sent: without an app the call leaves it out.
  EXPECT_EQ(polled[0].header("x-tessivar-app"), "");
  EXPECT_EQ(polled[0].body, "");
}

TEST_F(PallexHostedTest, AnswersAndRefusals) {
  sign_in();
  const struct {
    const char* what;
    BackendAnswer answer;
    const char* value;  // the 2xx value, compact; null for a refusal
    std::optional<std::string> code;
    const char* message;
    const char* detail;
  } cases[] = {
      {"an empty 2xx is null", {200, ""}, "null", {}, "", ""},
      {"a 2xx that is not JSON is null", {200, "<html>ok</html>", "text/html"}, "null", {}, "", ""},
      {"a body cut off half-way reads as none",
       {200, "", "application/json", 0ms, {"{\"id\":", "\"x\"}"}, true},
       "null",
       {},
       "",
       ""},
      {"media not open, any message",
       {403, R"({"error":{"code":"media_not_open","message":"Later."}})"},
       nullptr,
       "media_not_open",
       "Cloud images and videos open soon.",
       R"({"code":"media_not_open","message":"Later."})"},
      {"insufficient credits, any message",
       {402, R"({"error":{"code":"insufficient_credits","message":"Pay."}})"},
       nullptr,
       "insufficient_credits",
       "Not enough credits for this. Top up to keep going.",
       R"({"code":"insufficient_credits","message":"Pay."})"},
      {"another code keeps the service's message",
       {429, R"({"error":{"code":"too_many_jobs","message":"Slow down.","limit":3}})"},
       nullptr,
       "too_many_jobs",
       "Slow down.",
       R"({"code":"too_many_jobs","limit":3,"message":"Slow down."})"},
      {"a code without a message",
       {400, R"({"error":{"code":"usage_limit"}})"},
       nullptr,
       "usage_limit",
       "Tessivar refused this job.",
       R"({"code":"usage_limit"})"},
      {"a code that is no text",
       {400, R"({"error":{"code":7,"message":"Odd."}})"},
       nullptr,
       std::nullopt,
       "Odd.",
       R"({"code":7,"message":"Odd."})"},
      {"not JSON: the code and message by status",
       {503, "<html>busy</html>", "text/html"},
       nullptr,
       "tessivar_unavailable",
       "Tessivar Models are not answering right now. Try again in a moment.",
       R"({"code":"tessivar_unavailable","message":"Tessivar Models are not answering right now. Try again in a moment."})"},
      {"a bare 402 is short of credits",
       {402, ""},
       nullptr,
       "insufficient_credits",
       "Not enough credits for this. Top up to keep going.",
       R"({"code":"insufficient_credits","message":"Tessivar Models refused this request."})"},
  };
  // One engine and one sign-in serve the whole table; a row only replaces the backend's answer.
  for (const auto& c : cases) {
    backend_.set_answer("POST", "/media/jobs", c.answer);
    auto answer = submit();
    if (c.value != nullptr) {
      ASSERT_TRUE(answer) << c.what << ": " << answer.error().message;
      EXPECT_EQ(json::write_compact(*answer), c.value) << c.what;
      continue;
    }
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().code, c.code) << c.what;
    // The message is meant for the user and may be replaced according to the code: "Later."
    // becomes "Cloud images and videos open soon.", while the detail below keeps the service's own
    // words.
    EXPECT_EQ(answer.error().message, c.message) << c.what;
    // The detail is written with sorted keys, so for too_many_jobs the limit stands before the
    // message although the service sent it last. For a bare 402 the detail is made up from the
    // status and its message differs from the one above.
    EXPECT_EQ(json::write_compact(answer.error().detail), c.detail) << c.what;
  }
}

TEST_F(PallexHostedTest, NoAnswerIsUnreachable) {
  sign_in();
  // The client refuses the hop, so no answer comes.
  backend_.set_answer("POST", "/media/jobs", BackendAnswer{.status = 302, .location = "file:///etc/hostname"});
  auto answer = submit();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("Could not reach Tessivar: ")) << answer.error().message;
  // Something must follow the prefix, namely the reason why the connection failed.
  EXPECT_GT(answer.error().message.size(), std::string_view("Could not reach Tessivar: ").size());
  // The missing code and the null detail set this apart from a refusal, where the service did
  // answer.
  EXPECT_EQ(answer.error().code, std::nullopt);
  EXPECT_TRUE(answer.error().detail.is_null());
}

TEST_F(PallexHostedTest, SignedOutSendsNothing) {
  auto answer = submit();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "sign_in_required");
  EXPECT_EQ(answer.error().message, "Sign in to Tessivar Hub to make images and videos.");
  // Looks at the whole /media branch, so a request to another path there would be noticed as well.
  EXPECT_TRUE(backend_.received_under("/media").empty());
}

TEST_F(PallexHostedTest, BaseWithTrailingSlashes) {
  start("//");
  // The engine made by start knows no account yet, so the sign-in has to follow it.
  sign_in();
  ASSERT_TRUE(submit());
  ASSERT_TRUE(run(hosted_models(state())));
  // The path is compared as it arrived, so a slash left over from the address would make this
  // count 0.
  EXPECT_EQ(backend_.received("/media/jobs").size(), 1u);
  EXPECT_EQ(backend_.received("/media/models").size(), 1u);
}

TEST_F(PallexHostedTest, ModelListCachedForSixtySeconds) {
  sign_in();
  Clock::time_point now = Clock::time_point(1h);
  // The cache takes its time from the local variable, so the test moves the clock by hand and does
  // not have to wait. It is put in place before the first list is asked for.
  state().media_models = std::make_shared<MediaModelCache>([&] { return now; });
  auto asked = [&] { return backend_.received("/media/models").size(); };

  backend_.set_answer("GET", "/media/models", BackendAnswer{503, R"({"error":"down"})"});
  auto failed = run(hosted_models(state()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Could not read the cloud models (HTTP 503).");
  EXPECT_EQ(failed.error().code, std::nullopt);

  backend_.set_answer("GET", "/media/models", BackendAnswer{200, "not json"});
  auto garbled = run(hosted_models(state()));
  ASSERT_FALSE(garbled);
  EXPECT_FALSE(garbled.error().message.empty());
  EXPECT_EQ(asked(), 2u) << "no failure is stored";

  const char* list = R"({"models":[{"id":"flux","kind":"image"}],"open":true})";
  backend_.set_answer("GET", "/media/models", BackendAnswer{200, list});
  auto first = run(hosted_models(state()));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, parsed(list));
  // The backend's list changes right after the first read, so an answer from the cache can be told
  // from a fresh one.
  backend_.set_answer("GET", "/media/models", BackendAnswer{200, R"({"models":[]})"});
  // At 59 seconds the stored list is still given out and the count stays at 3: two failures and
  // one success.
  now += 59s;
  EXPECT_EQ(run(hosted_models(state())).value(), parsed(list));
  EXPECT_EQ(asked(), 3u);
  // At exactly 60 seconds the entry is already too old, so a fourth request goes out and brings
  // the new list.
  now += 1s;
  EXPECT_EQ(run(hosted_models(state())).value(), parsed(R"({"models":[]})"));
  EXPECT_EQ(asked(), 4u);

  // Although the user is signed in, the list is asked for without the token.
  for (const auto& r : backend_.received("/media/models")) EXPECT_EQ(r.header("authorization"), "");
}

TEST_F(PallexHostedTest, ModelsAndVoicesRoutes) {
  backend_.set_answer("GET", "/media/models", BackendAnswer{503, ""});
  auto models = engine_->get("/engine/v1/pallex/models", hub_);
  // The backend's 503 does not pass through: the app gets a 502 and finds the backend's status in
  // the message.
  EXPECT_EQ(models.status, 502);
  EXPECT_EQ(parsed(models.body),
            parsed(R"({"error":{"code":"catalog_failed","message":"Could not read the cloud models (HTTP 503)."}})"));
  backend_.set_answer("GET", "/media/models", BackendAnswer{200, R"({"models":[],"open":false})"});
  // The failed read before this one was not kept, so the new answer arrives at once.
  models = engine_->get("/engine/v1/pallex/models", hub_);
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(parsed(models.body), parsed(R"({"models":[],"open":false})"));

  const struct {
    const char* what;
    BackendAnswer answer;
    int status;
    const char* message;  // for 502; a prefix when it ends in ": "
  } voices[] = {
      {"refused", {404, R"({"error":"nope"})"}, 502, "Could not read the voices (HTTP 404)."},
      {"no answer", {.status = 307, .location = "file:///etc/hostname"}, 502, "Could not reach Tessivar: "},
      {"not JSON", {200, "voices!", "text/plain"}, 502, ""},
      {"a list", {200, R"({"voices":[{"id":"v1","name":"Ada"}]})"}, 200, nullptr},
  };
  for (const auto& c : voices) {
    backend_.set_answer("GET", "/media/voices", c.answer);
    auto reply = engine_->get("/engine/v1/pallex/voices", hub_);
    EXPECT_EQ(reply.status, c.status) << c.what;
    auto body = parsed(reply.body);
    // A row without a message is the one that succeeds: the service's list must reach the app
    // unchanged.
    if (c.message == nullptr) {
      EXPECT_EQ(body, parsed(c.answer.body)) << c.what;
      continue;
    }
    EXPECT_EQ(body["error"]["code"], "voices_failed") << c.what;
    std::string message = body["error"]["message"];
    EXPECT_FALSE(message.empty()) << c.what;
    // The expected message is read in three ways: ending in ": " it is a prefix, empty it asks
    // only for some text, which the check above covers, and otherwise it must match in full.
    if (std::string_view(c.message).ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message)) << c.what << ": " << message;
    } else if (*c.message != '\0') {
      EXPECT_EQ(message, c.message) << c.what;
    }
  }
  EXPECT_EQ(backend_.received("/media/voices").size(), 4u) << "never cached";
  for (const auto& r : backend_.received("/media/voices")) EXPECT_EQ(r.header("authorization"), "");
}

TEST(PallexCredits, HeaderReplaced) {
  api::Reply reply;
  // The header starts out in other letter case than the lookup below uses, so replacing has to
  // ignore case. Two calls take the value from 1 over 2.5 to 0.75, and one header must remain.
  reply.headers.push_back({"X-Tessivar-Credits", "1"});
  put_credits_header(reply, "2.5");
  put_credits_header(reply, "0.75");
  ASSERT_NE(reply.header("x-tessivar-credits"), nullptr);
  EXPECT_EQ(*reply.header("x-tessivar-credits"), "0.75");
  EXPECT_EQ(std::count_if(reply.headers.begin(), reply.headers.end(),
                          [](const api::Header& h) { return api::iequals(h.name, "x-tessivar-credits"); }),
            1);
}

// Results of any size, sent in 1 MiB pieces until the client goes.
class ResultDouble {
 public:
  ResultDouble()
      : http_([](const doubles::ReceivedRequest& req, doubles::Connection& c) {
          const std::string piece(1 << 20, 'x');
          // Sends n bytes in pieces, the last cut to what remains. It stops as soon as a write
          // fails, so a client that hangs up on a result that is too big ends the transfer early.
          auto send_bytes = [&](std::uint64_t n, bool chunked) {
            while (n > 0) {
              std::uint64_t take = std::min<std::uint64_t>(n, piece.size());
              std::string_view part(piece.data(), take);
              if (!(chunked ? c.chunk(part) : c.write(part))) return false;
              n -= take;
            }
            return true;
          };
          // The length is announced before any content, which lets the client refuse a result from
          // the head alone.
          auto head = [&](std::uint64_t length) {
            return c.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(length) + "\r\n\r\n");
          };
          if (req.target == "/exact" || req.target == "/over") {
            std::uint64_t length = kMaxResultBytes + (req.target == "/over" ? 1 : 0);
            if (head(length)) send_bytes(length, false);
          } else if (req.target == "/over-chunked") {
            // A chunked answer announces no length, so the client can find the extra byte only by
            // counting what arrives.
            if (c.start_chunked(200, {{"Content-Type", "application/octet-stream"}}) &&
                send_bytes(kMaxResultBytes + 1, true))
              c.end_chunked();
          } else if (req.target == "/cut") {
            // Announces 1000 bytes and sends 500; closing the connection below then leaves the
            // body short.
            if (head(1000)) c.write(std::string(500, 'x'));
          } else if (req.target == "/moved") {
            c.redirect(302, "file:///etc/hostname");
          } else if (req.target == "/away") {
            // The .invalid ending is reserved and names no real host, so the test cannot reach an
            // outside server by accident.
            c.redirect(302, "https://results.invalid/x.png");
          } else {
            c.reply(404, "");
          }
          // Closing after the answer is what lets the client see that the /cut body ends too soon.
          c.close_after();
        }) {}
  std::string url(std::string_view path) const { return http_.url(path); }

 private:
  doubles::HttpDouble http_;
};

// A folder that does not exist gives an empty list: the error goes into ec and ends the loop
// without throwing. The checks for leftovers therefore also hold when no download has made the
// folder.
std::vector<std::filesystem::path> left_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    out.push_back(it->path());
  return out;
}

TEST_F(PallexHostedTest, DownloadsIntoATemporaryFile) {
  ResultDouble results;
  const auto folder = paths::home_root() / kDownloadFolder;
  {
    // The inner block ends the life of the handle before the folder is looked at below.
    auto file = run(download_result(state(), results.url("/exact")));
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->path().parent_path(), folder);
    // The limit is inclusive: exactly kMaxResultBytes is saved, while the first two failures below
    // are one byte longer.
    EXPECT_EQ(std::filesystem::file_size(file->path()), kMaxResultBytes);
  }
  EXPECT_TRUE(left_in(folder).empty()) << "the file goes with its handle";

  const struct {
    const char* what;
    const char* path;
    const char* message;  // a prefix when it ends in ": "
  } failures[] = {
      {"announced one byte too many", "/over", "The result is too big to save."},
      {"one byte too many, unannounced", "/over-chunked", "The result is too big to save."},
      {"cut off half-way", "/cut", "Could not download the result: "},
      {"redirected to a file", "/moved", "Could not download the result: "},
      {"refused", "/gone", "Could not download the result (HTTP 404)."},
  };
  for (const auto& c : failures) {
    auto file = run(download_result(state(), results.url(c.path)));
    ASSERT_FALSE(file) << c.what;
    if (std::string_view(c.message).ends_with(": ")) {
      EXPECT_TRUE(file.error().starts_with(c.message)) << c.what << ": " << file.error();
      EXPECT_GT(file.error().size(), std::strlen(c.message)) << c.what;
    } else {
      EXPECT_EQ(file.error(), c.message) << c.what;
    }
    // The failed result is still in scope here, so a part file must have been removed by the
    // download itself and not by a handle.
    EXPECT_TRUE(left_in(folder).empty()) << c.what;
  }
}

#ifdef TESSIVAR_TEST_HOOKS
// The first address and every hop after it, with a policy that lets no
// outside host through.
TEST_F(PallexHostedTest, DownloadHostsPutToTheGuard) {
  ResultDouble results;
  // The policy applies to the whole process and would refuse any host put to it. The log is
  // emptied next, so that it holds the attempts of this test alone.
  net_guard::set_host_policy(std::make_shared<const net_guard::HostPolicy>([](const std::string&) { return false; }));
  net_guard::clear_connection_log();
  auto first = run(download_result(state(), "https://results.invalid/x.png"));
  // The first request reaches the local double in spite of the policy and adds nothing to the log;
  // it is the redirect to the other host that must be stopped.
  auto hop = run(download_result(state(), results.url("/away")));
  auto log = net_guard::connection_log();
  // Put back before the first assertion, because a failing ASSERT leaves the test at once and the
  // policy would then stay for later tests.
  net_guard::set_host_policy(nullptr);
  const std::string blocked = "This app does not connect to results.invalid. The connection was blocked.";
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Could not download the result: " + blocked);
  ASSERT_FALSE(hop);
  // The text is searched for and not compared whole, because a refused hop may be reported with
  // other words around it.
  EXPECT_NE(hop.error().find(blocked), std::string::npos) << hop.error();
  // Two entries, one for the address given directly and one for the hop, show that a redirect is
  // put to the guard like a first address.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& attempt : log) {
    EXPECT_EQ(attempt.host, "results.invalid");
    EXPECT_EQ(attempt.purpose, net_guard::kCreationDownload);
    EXPECT_FALSE(attempt.allowed);
  }
  EXPECT_TRUE(left_in(paths::home_root() / kDownloadFolder).empty());
}
#endif

}  // namespace
}  // namespace tessivar::pallex_api
