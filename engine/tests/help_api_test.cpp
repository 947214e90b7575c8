// The help routes against the backend double, signed in through the
// identity double: sizes, sign-in, the service's failures as error replies,
// help.usage, the headers and the device id's sources.
#include "help_api/help_api.hpp"
#include "api/app_state.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "doubles/identity_double.hpp"
#include "json/value.hpp"
#include "llm_events.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using doubles::BackendAnswer;

// One client id goes to both the identity double and the engine's auth config, so that the two
// sides agree on it.
constexpr const char* kHelpClient = "test-client";
constexpr const char* kQuota = "/help/v1/quota";
constexpr const char* kAsk = "/help/v1/ask";

// Works out the header value a test expects: the SHA-256 of the salt followed directly by the
// identifier, in hex. Nothing is trimmed here, so callers pass the identifier without the white
// space its file may hold.
std::string device_of(std::string_view identifier) {
  return crypto::hex(crypto::sha256(std::string(help_api::kDeviceSalt) + std::string(identifier)));
}

// Makes the directory first, so a test can place a file in a home that has no .tessivar yet. The
// stream truncates, so a later case replaces the text of an earlier one, and it closes at the end
// of the statement, before an engine can read the file.
void write_text(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Runs an engine against the two doubles. The order of the members matters: ca_ and id_files_ are
// built from members above them, and engine_ comes after the doubles and directories it uses, so
// it is destroyed before them.
class HelpTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body. The identifier is written with white
  // space around it, so the tests that expect its bare form also check the trimming, and it is
  // written before start() so that the engine can find it.
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    write_text(machine_id_, "  0123456789abcdef0123456789abcdef\n");
    start();
  }
  // A fresh engine makes its client and device id anew.
  void start(std::function<void(const std::filesystem::path&)> before = nullptr) {
    // The assignment below would build the new engine before it destroyed the old one; the reset
    // keeps two from living at once.
    engine_.reset();
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kHelpClient);
    // The hook is given the home directory before the engine runs, which lets a test put a
    // help-device file in place first.
    options.before_start = std::move(before);
    engine_ = std::make_unique<TestEngine>(options);
    // Both clients belong to this engine, so they are added again after each start, and a test
    // that restarts has to sign in again as well.
    hub_ = engine_->add_client("hub");
    app_ = engine_->add_client("shellet");
  }
  // The hub client signs in while the help calls go out as app_, so the tests also rely on the
  // sign-in holding for the whole engine and not for one client.
  void sign_in() { ASSERT_TRUE(engine_->sign_in(hub_)); }
  // The body goes out as given, without being built or checked as JSON, so a test can send text of
  // an exact size.
  HttpReply ask(std::string body, std::string content_type = "application/json") {
    return engine_->call(
        RequestSpec{"POST", "/engine/v1/help/ask", app_, {{"Content-Type", content_type}}, std::move(body), {}});
  }
  HttpReply quota() { return engine_->get("/engine/v1/help/quota", app_); }
  // Asks the engine that runs now for its home, so the path must be taken again after start().
  std::filesystem::path device_file() const { return engine_->home() / ".tessivar" / "help-device"; }

  doubles::IdentityDouble identity_{kHelpClient};
  doubles::BackendDouble backend_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  TempDir ids_;
  std::filesystem::path machine_id_ = ids_.path() / "machine-id";
  std::filesystem::path dbus_id_ = ids_.path() / "dbus-machine-id";
  // Two candidates joined by a colon, tried in that order. SetUp writes just the first; the second
  // exists only once a test writes it.
  ScopedEnv id_files_{"TESSIVAR_TEST_MACHINE_ID_FILES", machine_id_.string() + ":" + dbus_id_.string()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_, app_;
};

// Replies are compared byte for byte. This is the engine's own text for a caller who is not signed
// in; a 401 that comes from the service says "Sign in to Tessivar Hub again" instead.
constexpr const char* kSignIn =
    R"({"error":{"code":"sign_in_required","message":"Sign in to Tessivar Hub to ask Help in the cloud."}})";
constexpr const char* kTooLong = R"({"error":{"code":"too_large","message":"The question is too long."}})";

TEST_F(HelpTest, SignedOutBothRoutesAskToSignInAndSendNothing) {
  auto q = quota();
  EXPECT_EQ(q.status, 401);
  EXPECT_EQ(q.body, kSignIn);
  auto a = ask(R"({"question":"hi"})");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, kSignIn);
  // The size comes before the token.
  auto big = ask(std::string(help_api::kMaxQuestionBytes + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, kTooLong);
  // The prefix covers the quota and the ask path, so one check shows that none of the three calls
  // got through.
  EXPECT_TRUE(backend_.received_under("/help/").empty());
}

TEST_F(HelpTest, AQuestionOfTheLimitIsSentAndOneByteMoreIsNot) {
  sign_in();
  // Plain letters, not JSON, and still answered with 200: the limit counts the bytes of the body,
  // and the engine passes them on unparsed.
  std::string largest(help_api::kMaxQuestionBytes, 'q');
  auto r = ask(largest, "text/plain");
  EXPECT_EQ(r.status, 200);
  auto sent = backend_.received(kAsk);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, largest);
  auto big = ask(largest + "q");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, kTooLong);
  EXPECT_EQ(backend_.received(kAsk).size(), 1u);
}

// The status is passed on. The code is the service's "error" if that is a text with something in
// it; otherwise the status picks it: 401 sign_in_required, 429 help_limit, 500 and 503
// help_unavailable, 400, 403 and 404 help_error. The service's message is kept unless it is
// missing or empty, except at 401, where the text is fixed. Other members such as limit and
// resetAt are copied, but a "code" in the body is overwritten: {"error":null,"code":"x"} at 403
// gives help_error.
TEST_F(HelpTest, TheServiceFailuresBecomeErrorReplies) {
  sign_in();
  constexpr const char* kLater = "Help is not available right now. Try again in a moment.";
  const struct {
    const char* what;
    BackendAnswer answer;
    int status;
    std::string error;  // the error object, compact
  } cases[] = {
      {"401 keeps its code but never its message",
       {401, R"({"error":"token_expired","message":"jwt expired"})"},
       401,
       R"({"code":"token_expired","message":"Sign in to Tessivar Hub again to ask Help in the cloud."})"},
      {"401 without a code",
       {401, R"({"message":"jwt expired"})"},
       401,
       R"({"code":"sign_in_required","message":"Sign in to Tessivar Hub again to ask Help in the cloud."})"},
      {"429 drops statusCode, keeps the rest",
       {429,
        R"({"statusCode":429,"error":"help_limit_day","message":"Enough for today.","resetAt":1700000000000,"limit":20})"},
       429,
       R"({"code":"help_limit_day","limit":20,"message":"Enough for today.","resetAt":1700000000000})"},
      {"429 with nothing", {429, ""}, 429, std::string(R"({"code":"help_limit","message":")") + kLater + "\"}"},
      {"404 empty", {404, ""}, 404, std::string(R"({"code":"help_error","message":")") + kLater + "\"}"},
      {"404 not JSON",
       {404, "<html>Not Found</html>", "text/html"},
       404,
       std::string(R"({"code":"help_error","message":")") + kLater + "\"}"},
      {"503 empty", {503, ""}, 503, std::string(R"({"code":"help_unavailable","message":")") + kLater + "\"}"},
      {"503 not JSON",
       {503, "busy", "text/plain"},
       503,
       std::string(R"({"code":"help_unavailable","message":")") + kLater + "\"}"},
      {"an empty error text is no code",
       {400, R"({"error":"","message":"Say more."})"},
       400,
       R"({"code":"help_error","message":"Say more."})"},
      {"a number is no code",
       {500, R"({"error":7,"message":""})"},
       500,
       std::string(R"({"code":"help_unavailable","message":")") + kLater + "\"}"},
      {"null is no code",
       {403, R"({"error":null,"message":"Verify your email.","code":"x"})"},
       403,
       R"({"code":"help_error","message":"Verify your email."})"},
      {"the service's own codes pass",
       {403, R"({"error":"email_unverified","message":"Verify."})"},
       403,
       R"({"code":"email_unverified","message":"Verify."})"},
      {"an array copies nothing",
       {400, "[1,2]"},
       400,
       std::string(R"({"code":"help_error","message":")") + kLater + "\"}"},
  };
  for (const auto& c : cases) {
    // Each answer replaces the one before on the same signed-in engine. The 401 cases come first,
    // so the later ones also need the engine to go on calling the service after such an answer.
    backend_.set_answer("GET", kQuota, c.answer);
    auto r = quota();
    EXPECT_EQ(r.status, c.status) << c.what;
    // Members come out sorted by name whatever order the service used, so a new expected text has
    // to be written that way: code, limit, message, resetAt.
    EXPECT_EQ(r.body, R"({"error":)" + c.error + "}") << c.what;
  }
}

// Hands the transport error straight to the reader, without an engine. There is no HTTP status to
// pass on, so the reply is a 502 with a code of its own, and the transport's text ends the
// message.
TEST(HelpReadAnswer, NoReplyIsUnreachable) {
  boost::asio::io_context io;
  auto r = run_coro(io, help_api::read_answer(Err(net::HttpError{net::HttpErrorKind::kConnect, "Connection refused"})));
  // There are two layers: r says whether the coroutine gave a result at all, and *r is that
  // result, here an error. The outer one must be checked before *r is read.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().status, 502);
  EXPECT_EQ(r->error().code, "tessivar_unreachable");
  EXPECT_EQ(r->error().message, "Could not reach Tessivar: Connection refused");
}

TEST_F(HelpTest, AnswersPassWholeAndAnnounceTheirQuota) {
  sign_in();
  // The reply is the service's JSON written anew with sorted members, and the event carries its
  // "quota" member as it is, so {"quota":3} announces 3. Without that member, or without JSON, the
  // event is null but is still sent. The two chunks of the last case would join to the valid
  // {"quota":1}, yet both results are null: a body that breaks off is dropped whole.
  const struct {
    const char* what;
    BackendAnswer answer;
    std::string reply;
    std::string usage;
  } cases[] = {
      {"an answer with quota",
       {200, R"({"answer":"Press Start.","actions":[],"quota":{"limit":20,"open":true,"remaining":4}})"},
       R"({"actions":[],"answer":"Press Start.","quota":{"limit":20,"open":true,"remaining":4}})",
       R"({"limit":20,"open":true,"remaining":4})"},
      {"a quota of any kind", {200, R"({"quota":3})"}, R"({"quota":3})", "3"},
      {"no quota", {200, R"({"answer":"Yes."})"}, R"({"answer":"Yes."})", "null"},
      {"not JSON", {200, "Yes.", "text/plain"}, "null", "null"},
      {"an array", {200, "[1]"}, "[1]", "null"},
      {"a body that breaks off", {.status = 200, .chunks = {R"({"quota":)", "1}"}, .break_off = true}, "null", "null"},
  };
  for (const auto& c : cases) {
    backend_.set_answer("POST", kAsk, c.answer);
    // Subscribed before the question is sent, or its event would be missed, and anew for each
    // case, so that earlier events are not counted.
    auto sub = runtime::subscribe(engine_->state().events);
    auto r = ask(R"({"question":"How?"})");
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
    auto usage = events_of(sub, "help.usage");
    ASSERT_EQ(usage.size(), 1u) << c.what;
    EXPECT_EQ(json::write_compact(usage[0]), c.usage) << c.what;
  }
  // A refused question announces nothing.
  backend_.set_answer("POST", kAsk, BackendAnswer{429, R"({"quota":{"remaining":0}})"});
  // Serves both checks for silence below. The 429 body does hold a quota, so it is the status that
  // keeps the event back.
  auto sub = runtime::subscribe(engine_->state().events);
  EXPECT_EQ(ask("{}").status, 429);
  EXPECT_TRUE(events_of(sub, "help.usage").empty());
  // The quota route passes its answer on and announces nothing.
  backend_.set_answer("GET", kQuota, BackendAnswer{200, R"({"remaining":2,"limit":20,"open":false})"});
  auto q = quota();
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, R"({"limit":20,"open":false,"remaining":2})");
  EXPECT_TRUE(events_of(sub, "help.usage").empty());
}

// Our headers, in the order they were sent; the client's own are left out.
std::vector<std::string> our_headers(const doubles::ReceivedRequest& req) {
  std::vector<std::string> out;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can have.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A token differs from run to run, so only the first ten characters are kept, exactly "Bearer
    // at-". The other two values are compared whole.
    if (lower == "authorization" || lower == "x-tessivar-device" || lower == "content-type")
      out.push_back(lower + ": " + (lower == "authorization" ? value.substr(0, 10) : value));
  }
  return out;
}

TEST_F(HelpTest, CallsCarryTheTokenAndDeviceInOrder) {
  sign_in();
  std::string device = device_of("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(quota().status, 200);
  std::string question = R"({"question":"Why?","history":[],"language":"en","state":{}})";
  // Sent as text/plain on purpose: the service must still see application/json, which shows that
  // the route sets the type itself and does not pass on the caller's.
  EXPECT_EQ(ask(question, "text/plain").status, 200);
  auto q = backend_.received(kQuota);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].method, "GET");
  // A GET has no body, so no content-type is expected among its headers.
  EXPECT_EQ(our_headers(q[0]), (std::vector<std::string>{"authorization: Bearer at-", "x-tessivar-device: " + device}));
  auto a = backend_.received(kAsk);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].method, "POST");
  EXPECT_EQ(a[0].body, question);
  EXPECT_EQ(our_headers(a[0]), (std::vector<std::string>{"authorization: Bearer at-", "x-tessivar-device: " + device,
                                                         "content-type: application/json"}));
  // The machine's identifier was there: the file is neither read nor made.
  EXPECT_FALSE(std::filesystem::exists(device_file()));
}

TEST_F(HelpTest, TheDeviceIdComesFromTheFirstSourceThatHoldsOne) {
  // Each case is a fresh engine: the id is made once per process.
  const struct {
    const char* what;
    std::string machine_id, dbus_id;
    std::optional<std::string> file;  // help-device before the call
    std::optional<std::string> identifier;  // none: a new UUID
  } cases[] = {
      {"the machine id", " abc \n", "def", "filed", "abc"},
      {"the second machine id file when the first is blank", " \n", "def\n", "filed", "def"},
      {"the file, trimmed", "", "", " filed-id\n", "filed-id"},
      {"a new file", "", "", std::nullopt, std::nullopt},
      {"a file of only white space is replaced", "", "", " \n\t", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both files are rewritten for every case, so nothing stays from the one before, and this
    // happens before start(), because the new engine may read them from then on.
    write_text(machine_id_, c.machine_id);
    write_text(dbus_id_, c.dbus_id);
    start([&](const std::filesystem::path& home) {
      // Without a text nothing is written, and the file has to be absent from the new engine's
      // home for the engine to make one.
      if (c.file) write_text(home / ".tessivar" / "help-device", *c.file);
    });
    sign_in();
    // The backend double outlives the engines and keeps the requests of earlier cases, so the test
    // counts from here and looks at the last one.
    std::size_t before = backend_.received(kQuota).size();
    EXPECT_EQ(quota().status, 200) << c.what;
    auto sent = backend_.received(kQuota);
    ASSERT_EQ(sent.size(), before + 1) << c.what;
    std::string identifier;
    if (c.identifier) {
      identifier = *c.identifier;
      if (c.file) EXPECT_EQ(slurp(device_file()), *c.file) << c.what;  // left as it was
    } else {
      // A new identifier cannot be known ahead, so it is read back from the file and the header is
      // checked against it. A UUID in text form is 32 hex digits and 4 dashes, 36 characters with
      // the first dash at index 8; the exact size also rules out a line end.
      identifier = slurp(device_file());
      EXPECT_EQ(identifier.size(), 36u) << c.what;
      EXPECT_EQ(identifier[8], '-') << c.what;
    }
    EXPECT_EQ(sent.back().header("x-tessivar-device"), device_of(identifier)) << c.what;
  }
}

TEST_F(HelpTest, FirstCallersRacingGetOneDeviceId) {
  // With this file blank and the second one never written, the engine has to fall back on
  // help-device, where the callers can collide. The engine from SetUp started with an identifier
  // in place, hence the new start.
  write_text(machine_id_, "");
  start();
  sign_in();
  std::vector<std::future<HttpReply>> calls;
  // The async policy gives each call a thread of its own; the default one may put the calls off
  // until get() and run them one by one.
  for (int i = 0; i < 6; ++i) calls.push_back(std::async(std::launch::async, [this] { return quota(); }));
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
  auto sent = backend_.received(kQuota);
  ASSERT_EQ(sent.size(), 6u);
  std::string identifier = slurp(device_file());
  // A caller that had made its own UUID would send a hash that does not match the one file left at
  // the end.
  for (const auto& s : sent) EXPECT_EQ(s.header("x-tessivar-device"), device_of(identifier));
}

}  // namespace
}  // namespace tessivar::testing
