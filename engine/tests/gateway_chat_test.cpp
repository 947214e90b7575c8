// The chat and image endpoints on a store of the test's own, with runners
// and hooks of the test's own: the body checks and changes, the token caps,
// the reply head, the answers without a head, the first-answer limit, the
// slot's release finished and unfinished, the size rule and the image
// answers.
#include "gateway_fixture.hpp"
#include "scripted_answer.hpp"

#include "gateway/chat.hpp"
#include "gateway/images.hpp"
#include "gateway_link/images.hpp"
#include "runtime/notify.hpp"
#include "support/rename_counter.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::gateway {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Sets the flag when dropped.
struct Mark {
  // A null flag disarms the mark. The flag is shared, so the test can read it after the object
  // that held the mark is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~Mark() {
    if (flag) *flag = true;
  }
};

asio::awaitable<void> wait_long() {
  // An hour stands in for "never": the tests expect this wait to be dropped long before, and they
  // would hang, not pass, if it were not.
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

// An answer that hands out its items, then waits for more that never come;
// its drop is marked.
class OpenAnswer : public road::AnswerStream {
 public:
  OpenAnswer(std::deque<road::AnswerItem> items, std::shared_ptr<std::atomic<bool>> dropped)
      : items_(std::move(items)), mark_{std::move(dropped)} {}
  asio::awaitable<std::optional<road::AnswerItem>> next() override {
    if (items_.empty()) co_await wait_long();
    road::AnswerItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<road::AnswerItem> items_;
  // The mark goes down with the stream, so the flag tells exactly when the body was let go,
  // however many items were left.
  Mark mark_;
};

// What the test's runner answers.
struct Script {
  std::optional<Failure> error;  // instead of a head
  std::uint16_t status = 200;
  std::optional<std::string> type = std::string("application/json");
  std::deque<road::AnswerItem> items;
  bool open = false;     // the body never ends by itself
  bool nothing = false;  // no head and no error
  bool never = false;    // the runner never answers
};

// The body comes as a single piece and then ends by itself, unlike that of an open script.
Script whole(std::string body, std::uint16_t status = 200,
             std::optional<std::string> type = std::string("application/json")) {
  Script s;
  s.status = status;
  s.type = std::move(type);
  s.items.push_back(road::AnswerItem(std::move(body)));
  return s;
}

// The fixture drives the endpoints up to their reply head. A streamed body is then read or dropped
// by the test, which plays the server's part.
class GatewayChat : public GatewayUnit {
 protected:
  GatewayChat() {
    // The limits are set low so that short bodies can reach them, and before any request is made.
    store_.with([](GatewayRecord& r) {
      r.registry->limits.max_input_chars = 1000;
      r.registry->limits.max_output_ceiling = 4096;
      r.registry->limits.concurrent_images = 1;
      r.registry->limits.images_per_request = 4;
    });
    access_ = connect()["access_token"];
    install_chat(whole("{}"));
  }

  // The runner answers with `script` and keeps the request.
  void install_chat(Script script) {
    // Each call builds its body from a copy of the script's items, so one installed script answers
    // many requests alike. The coroutine reads `script` through the closure it was called on, so
    // that closure has to live until the coroutine ends.
    runner_ = [this, script](GatewayChatRequest request) -> asio::awaitable<std::optional<ChatOutcome>> {
      // The request is kept before any wait, so a test can look at it even when the runner never
      // answers.
      requests_.push_back(request);
      // This mark sits in the coroutine's frame and fires when the frame goes early, as it does
      // when a waiting runner is dropped. It also fires when the runner returns an error or
      // nothing, and nothing sets the flag back to false.
      Mark ended{answer_dropped_};
      // The order gives the script's precedence: `never` wins over `nothing`, that over `error`,
      // and a head comes only when none of them is set.
      if (script.never) co_await wait_long();
      if (script.nothing) co_return std::nullopt;
      if (script.error) co_return ChatOutcome(Err(*script.error));
      std::unique_ptr<road::AnswerStream> body;
      if (script.open) {
        body = std::make_unique<OpenAnswer>(script.items, answer_dropped_);
      } else {
        body = std::make_unique<testing::ScriptedAnswer>(script.items);
      }
      // From here the body answers for itself, so the runner's own mark is disarmed. Left armed,
      // it would report every normal answer as dropped.
      ended.flag.reset();
      co_return ChatOutcome(ChatHead{script.status, script.type, std::move(body)});
    };
  }
  api::Reply post(std::string path, std::string body) {
    api::Request req;
    req.method = api::Method::Post;
    req.path = path;
    req.headers.push_back({"authorization", "Bearer " + access_});
    req.body = std::move(body);
    // This pointer shares an empty owner, so it points at the fixture's store without ever
    // deleting it. The store must therefore outlive each reply that still holds such a pointer.
    auto owner = std::shared_ptr<GatewayStore>(std::shared_ptr<void>(), &store_);
    // Any other path goes to the image endpoint, and the functions are called directly, without a
    // router between.
    if (path == "/v1/chat/completions")
      return testing::run_coro(io_, chat_completions(owner, req, std::nullopt, runner_)).value();
    return testing::run_coro(io_, images_generations(owner, req, std::nullopt)).value();
  }
  api::Reply chat(const nlohmann::json& body) { return post("/v1/chat/completions", body.dump()); }
  // The rest of a streamed reply, and whether it broke off.
  std::string drain(api::Reply& reply, bool* broke = nullptr) {
    // The loop stops only when the stream says it has ended; an empty piece does not stop it.
    // broke_off() is asked after that, since a body can break off at any piece.
    std::string out;
    for (;;) {
      auto piece = testing::run_coro(io_, reply.stream->next()).value();
      if (!piece) break;
      out += *piece;
    }
    if (broke) *broke = reply.stream->broke_off();
    return out;
  }
  // std::nullopt takes the app's own cap away and leaves the registry's max_output_ceiling of 4096
  // as it is.
  void set_limits(std::optional<std::uint64_t> app_cap) {
    store_.with([&](GatewayRecord& r) {
      for (auto& app : r.registry->apps) app.max_output_tokens = app_cap;
    });
  }
  // The count covers everything published since the test began, so a test with two cancelled
  // requests expects 1 and later 2.
  int count(std::string_view kind) {
    int n = 0;
    for (const std::string& k : kinds()) n += k == kind;
    return n;
  }
  std::uint32_t in_flight() {
    auto r = record();
    // An app without an entry counts as zero, so the tests hold whether a release removes the
    // entry or leaves a zero.
    auto it = r.in_flight.find("app-1");
    return it == r.in_flight.end() ? 0 : it->second;
  }

  std::string access_;
  ChatRunner runner_;
  std::vector<GatewayChatRequest> requests_;
  // Set when the runner or the answer it handed out is dropped unfinished.
  std::shared_ptr<std::atomic<bool>> answer_dropped_ = std::make_shared<std::atomic<bool>>(false);
};

// The inner pairs make one object and the braces around it a list, so `messages` is an array with
// a single message.
const nlohmann::json kHello = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}};

TEST_F(GatewayChat, TheBodyChecks) {
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  // Text that does not parse gets the same message as valid JSON of the wrong kind. An empty, a
  // mistyped and a missing `messages` share the other one.
  const Case cases[] = {
      {"[]", "invalid_request", "The body must be a JSON object."},
      {"\"hi\"", "invalid_request", "The body must be a JSON object."},
      {"{", "invalid_request", "The body must be a JSON object."},
      {R"({"messages":[]})", "invalid_request", "messages must be a non-empty array."},
      {R"({"messages":"hi"})", "invalid_request", "messages must be a non-empty array."},
      {R"({"model":"x"})", "invalid_request", "messages must be a non-empty array."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    api::Reply reply = post("/v1/chat/completions", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(code_of(reply), c.code);
    EXPECT_EQ(message_of(reply), c.message);
  }
  // The refused bodies never reach the runner, and none of them leaves a slot taken.
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, TheMessagesAreCountedInCharactersOfTheirCompactText) {
  // ["ééé"]: seven characters, ten bytes.
  nlohmann::json body = {{"messages", {"\xC3\xA9\xC3\xA9\xC3\xA9"}}};
  // Brackets and quotes count too: 4 of them and 3 letters make 7, which is allowed at a limit of
  // 7 and refused at 6. Counting bytes would give 10 and refuse both; counting the text alone
  // would give 3 and accept both.
  store_.with([](GatewayRecord& r) { r.registry->limits.max_input_chars = 7; });
  EXPECT_EQ(chat(body).status, 200);
  store_.with([](GatewayRecord& r) { r.registry->limits.max_input_chars = 6; });
  api::Reply refused = chat(body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(code_of(refused), "context_length_exceeded");
  EXPECT_EQ(message_of(refused), "The messages are longer than 6 characters.");
}

TEST_F(GatewayChat, TheTokenCapAndWhatTheRunnerReceives) {
  const std::string over =
      " allows at most 1024 tokens per answer. Ask for less, or raise the limit on the app page in your Tessivar "
      "account.";
  struct Case {
    std::optional<std::uint64_t> app_cap;
    nlohmann::json extra;
    std::optional<std::string> refusal;
    nlohmann::json max_tokens;  // null: absent in what the runner receives
  };
  // The cap itself is allowed: 1024 passes and 1025 does not. A request that names no limit gets
  // the cap filled in, unless it has max_completion_tokens, which then stands alone. Values that
  // are not whole non-negative numbers, such as 2000.5, -1 or "5000", are not compared with the
  // cap and reach the runner unchanged.
  const Case cases[] = {
      {1024, {{"max_tokens", 2000}}, "max_tokens is 2000, but Writer" + over, nullptr},
      {1024, {{"max_completion_tokens", 1025}}, "max_completion_tokens is 1025, but Writer" + over, nullptr},
      {1024, nlohmann::json::object(), std::nullopt, 1024},
      {1024, {{"max_tokens", 1024}}, std::nullopt, 1024},
      {1024, {{"max_completion_tokens", 10}}, std::nullopt, nullptr},
      {std::nullopt, nlohmann::json::object(), std::nullopt, nullptr},
      {std::nullopt, {{"max_tokens", 4096}}, std::nullopt, 4096},
      {1024, {{"max_tokens", 2000.5}}, std::nullopt, 2000.5},
      {1024, {{"max_tokens", -1}}, std::nullopt, -1},
      {1024, {{"max_tokens", "5000"}}, std::nullopt, "5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    set_limits(c.app_cap);
    // The list is emptied for each case, so the size checks below speak of this case alone.
    requests_.clear();
    nlohmann::json body = kHello;
    body["model"] = "gpt-4o";
    body.update(c.extra);
    api::Reply reply = chat(body);
    if (c.refusal) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(code_of(reply), "max_tokens_exceeded");
      EXPECT_EQ(message_of(reply), *c.refusal);
      EXPECT_TRUE(requests_.empty());
      continue;
    }
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Reading the body to its end finishes the request, so it gives its slot back as a completed
    // one and not as a cancelled one.
    drain(reply);
    ASSERT_EQ(requests_.size(), 1u);
    const nlohmann::json& sent = requests_[0].body;
    // The app's choice of model is taken out before the runner sees the body.
    EXPECT_FALSE(sent.contains("model"));
    // Null in the table means that the key must be absent, so it is looked for and not compared
    // with a JSON null.
    if (c.max_tokens.is_null()) {
      EXPECT_FALSE(sent.contains("max_tokens"));
    } else {
      EXPECT_EQ(sent["max_tokens"], c.max_tokens);
    }
    EXPECT_EQ(requests_[0].client_id, "app-1");
    EXPECT_EQ(requests_[0].app_name, "Writer");
  }
}

TEST_F(GatewayChat, TheReplyHead) {
  struct Case {
    nlohmann::json stream;
    std::uint16_t status;
    std::optional<std::string> type;
    int want_status;
    std::optional<std::string> want_type;
  };
  // Without a type from the runner, only a real `true` in `stream` gives text/event-stream; the
  // string "true" counts as not streaming. A status of 42 is no HTTP status and becomes 502, with
  // the body still passed on. A type with a control character is left out, and no default takes
  // its place.
  const Case cases[] = {
      {true, 200, std::nullopt, 200, "text/event-stream"},
      {"true", 200, std::nullopt, 200, "application/json"},
      {nullptr, 200, std::nullopt, 200, "application/json"},
      {false, 201, "text/plain", 201, "text/plain"},
      {nullptr, 42, std::nullopt, 502, "application/json"},
      {nullptr, 400, std::string("text/pl\x01ain"), 400, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream.dump() + " " + std::to_string(c.status));
    install_chat(whole("the body", c.status, c.type));
    nlohmann::json body = kHello;
    // Null in the table leaves the key out of the body; it is not sent as null.
    if (!c.stream.is_null()) body["stream"] = c.stream;
    api::Reply reply = chat(body);
    EXPECT_EQ(reply.status, c.want_status);
    const std::string* type = reply.header("content-type");
    EXPECT_EQ(type ? std::optional<std::string>(*type) : std::nullopt, c.want_type);
    ASSERT_NE(reply.header("cache-control"), nullptr);
    EXPECT_EQ(*reply.header("cache-control"), "no-cache");
    ASSERT_TRUE(reply.stream);
    EXPECT_EQ(drain(reply), "the body");
  }
  // Each body was read to its end, so no request had to be cancelled.
  EXPECT_EQ(count("gateway.cancel"), 0);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, AnswersWithoutAHead) {
  struct Case {
    Script script;
    int status;
    std::string code;
    std::string message;
    bool final;  // says x-should-retry: false
  };
  Script nothing;
  nothing.nothing = true;
  // A code given by the runner is passed on, and an empty one becomes llm_unavailable. The first
  // two cases share the status 503, so only the header tells an app that trying again is of no
  // use.
  const Case cases[] = {
      {{.error = Failure{FailureKind::conflict, "not_in_catalog", "gone"}}, 503, "not_in_catalog", "gone", true},
      {{.error = Failure{FailureKind::unavailable, "", "no code"}}, 503, "llm_unavailable", "no code", false},
      {nothing, 502, "llm_unavailable", "The model did not answer.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    install_chat(c.script);
    api::Reply reply = chat(kHello);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(code_of(reply), c.code);
    EXPECT_EQ(message_of(reply), c.message);
    const std::string* retry = reply.header("x-should-retry");
    // The two sides are compared as truth values, so the header must be there with "false" when
    // the case is final, and must not say so otherwise.
    EXPECT_EQ(retry != nullptr && *retry == "false", c.final);
  }
  // A runner that came back, even with an error or nothing, has finished, so there is nothing to
  // cancel.
  EXPECT_EQ(count("gateway.cancel"), 0);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, ARunnerThatNeverAnswersWaitsItsLimit) {
  // The limit is shortened to 50 ms while the runner would wait an hour, so only the limit can end
  // this request.
  store_.timing.chat_first_wait = 50ms;
  install_chat({.never = true});
  api::Reply reply = chat(kHello);
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(code_of(reply), "llm_timeout");
  EXPECT_EQ(message_of(reply), "The model did not start answering in time.");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].client_id, "app-1");
  // The body arrives just as it was sent: this app has no token cap, so no max_tokens is added.
  EXPECT_EQ(requests_[0].body, kHello);
  EXPECT_TRUE(*answer_dropped_) << "the late runner is dropped";
  // The notice that the app is using the AI goes out although no answer ever came, so it does not
  // wait for the head.
  auto activity = last("gateway.activity");
  ASSERT_TRUE(activity);
  EXPECT_EQ(*activity,
            (nlohmann::json{{"clientId", "app-1"}, {"name", "Writer"}, {"text", "Writer is using your AI"}}));
  // Timed out unfinished: cancelled under the request's id.
  auto cancel = last("gateway.cancel");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE((*cancel)["requestId"].get<std::string>().starts_with("app-"));
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, AnAppThatLeavesMidStreamCancelsItsRequestOnce) {
  Script open{.type = std::nullopt, .open = true};
  // One piece is ready and the body then stays open, which leaves the request running after its
  // head has been sent.
  open.items.push_back(road::AnswerItem(std::string("data: 1\n\n")));
  install_chat(open);
  nlohmann::json body = kHello;
  body["stream"] = true;
  api::Reply reply = chat(body);
  ASSERT_EQ(reply.status, 200);
  // The slot is held for as long as the body lives, not just until the head is out.
  EXPECT_EQ(in_flight(), 1u);
  EXPECT_EQ(testing::run_coro(io_, reply.stream->next()).value(), std::optional<std::string>("data: 1\n\n"));
  EXPECT_FALSE(*answer_dropped_);
  reply.stream.reset();  // the server drops the body of a client that closed
  // Both the cancel and the release hang on the drop of the body, so they must have happened by
  // the time reset() returns.
  EXPECT_EQ(count("gateway.cancel"), 1);
  EXPECT_TRUE((*last("gateway.cancel"))["requestId"].get<std::string>().starts_with("app-"));
  EXPECT_TRUE(*answer_dropped_) << "the answer, with its lease and booking, goes with the body";
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, ACompleteStreamCancelsNothing) {
  Script script{.type = std::nullopt};
  // The empty piece in the middle must not be taken for the end of the body, or "b" would be lost.
  for (const char* piece : {"a", "", "b"}) script.items.push_back(road::AnswerItem(std::string(piece)));
  install_chat(script);
  api::Reply reply = chat(kHello);
  // It starts as the opposite of what is expected, so the check below fails if drain() does not
  // set it.
  bool broke = true;
  EXPECT_EQ(drain(reply, &broke), "ab");
  EXPECT_FALSE(broke);
  // Dropping a body that has already ended is not a client leaving, so it adds no cancel and does
  // not release the slot a second time.
  reply.stream.reset();
  EXPECT_EQ(count("gateway.cancel"), 0);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, AnErrorAfterTheHeadBreaksTheBodyOff) {
  Script script{.type = std::nullopt};
  script.items.push_back(road::AnswerItem(std::string("a")));
  // By now the status 200 has gone out, so the error cannot become an error reply. The body just
  // ends, and broke_off() is the one sign that it is not whole.
  script.items.push_back(road::AnswerItem(Err(net::HttpError{net::HttpErrorKind::kTransfer, "cut"})));
  install_chat(script);
  api::Reply reply = chat(kHello);
  bool broke = false;
  EXPECT_EQ(drain(reply, &broke), "a");
  EXPECT_TRUE(broke);
  // The answer failed by itself, so the request counts as ended and no cancel is sent after it.
  EXPECT_EQ(count("gateway.cancel"), 0);
  EXPECT_EQ(in_flight(), 0u);
}

// A reset (the gateway switched off, the engine's stop) ends a chat that
// waits for its first answer at once, and tells a streaming body to end.
TEST_F(GatewayChat, AResetEndsTheWaitAndTheBody) {
  install_chat({.never = true});
  // The reset runs from inside the chat's own notice, while the runner is still to answer. Testing
  // the kind keeps the cancel that follows from setting off another reset.
  on_publish_ = [this](std::string_view kind) {
    if (kind == "gateway.activity") store_.with([](GatewayRecord& r) { reset(r); });
  };
  api::Reply waited = chat(kHello);
  // The answer is the 502 of a runner that gave nothing, not the 504 of the time limit, so the
  // wait ended because of the reset.
  EXPECT_EQ(waited.status, 502);
  EXPECT_EQ(message_of(waited), "The model did not answer.");
  EXPECT_TRUE(*answer_dropped_) << "the runner is dropped";
  EXPECT_EQ(count("gateway.cancel"), 1);
  EXPECT_EQ(in_flight(), 0u);

  // The hook has to go before the next chat, or that one would be reset by its own activity notice
  // as well.
  on_publish_ = nullptr;
  access_ = connect()["access_token"].get<std::string>();  // the reset dropped the tokens
  Script open{.type = std::nullopt, .open = true};
  open.items.push_back(road::AnswerItem(std::string("data: 1\n\n")));
  install_chat(open);
  api::Reply streamed = chat(kHello);
  ASSERT_EQ(streamed.status, 200);
  runtime::Notify* ended = streamed.stream->ended_by();
  ASSERT_NE(ended, nullptr);
  // Nothing has been signalled yet, so the signal taken after the reset can only come from the
  // reset.
  EXPECT_FALSE(ended->try_take());
  EXPECT_EQ(record().chats.size(), 1u);
  store_.with([](GatewayRecord& r) { reset(r); });
  EXPECT_TRUE(ended->try_take()) << "the server is told to drop the body";
  // The signal only asks for the end. The slot and the chat's entry are given back when the body
  // is dropped, which the test does here in the server's place.
  streamed.stream.reset();
  EXPECT_EQ(count("gateway.cancel"), 2);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_TRUE(record().chats.empty());
}

TEST_F(GatewayChat, OneSlotGivesTheSingularMessage) {
  install_chat({.type = std::nullopt, .open = true});
  // The first reply stays in scope with its body open, so it holds the only slot while the second
  // is refused.
  api::Reply first = chat(kHello);
  ASSERT_EQ(first.status, 200);
  api::Reply second = chat(kHello);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(code_of(second), "rate_limited");
  EXPECT_EQ(message_of(second), "At most 1 request at the same time.");
}

// The use counters of many chats go to the disk in one write, armed by the
// first and due timing.counters_delay later, or at the gateway's stop;
// nothing of them is written on a request's path.
TEST_F(GatewayChat, TheUseCountersOfAHundredChatsAreOneWrite) {
  // The limit is raised because two bursts of 100 chats would otherwise run into the minute
  // window.
  store_.with([](GatewayRecord& r) { r.registry->limits.requests_per_minute = 1000; });
  asio::thread_pool pool(1);
  // The timers have a context of their own that runs only when the test lets it, so the test
  // decides when a timer may fire.
  asio::io_context timers;
  store_.listener.io = timers.get_executor();
  store_.listener.blocking = &pool;
  store_.timing.counters_delay = 1h;
  // A save puts the file in place by a rename, so counting renames counts writes. The counter is
  // made after the fixture's connect(), whose own save is thus left out.
  testing::RenameCounter saves(dir_.path(), kGrantsFile);
  for (int i = 0; i < 100; ++i) {
    api::Reply reply = chat(kHello);
    ASSERT_EQ(reply.status, 200) << reply.body;
    drain(reply);
  }
  // poll() runs only what is ready and does not wait, so a write due at once would show here while
  // one due in an hour does not.
  timers.poll();
  EXPECT_EQ(saves.take(), 0) << "no write before the timer";
  stop(store_);
  EXPECT_EQ(saves.take(), 1) << "the stop writes what the timer holds";
  auto written = json::read<GrantsFile>(testing::slurp(grants_path()));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->users.at(kUnitUser).at("app-1").requests_today, 100u);

  // With a short delay the timer writes them, once for the burst.
  access_ = connect()["access_token"].get<std::string>();  // the stop dropped the tokens
  // Connecting again saves its grant at once; this throws that write away so that the count below
  // is of the burst alone.
  saves.take();
  store_.timing.counters_delay = 20ms;
  for (int i = 0; i < 100; ++i) {
    api::Reply reply = chat(kHello);
    ASSERT_EQ(reply.status, 200) << reply.body;
    drain(reply);
  }
  int seen = 0;
  // The loop gives the timer up to 500 turns of 10 ms, about five seconds, and stops at the first
  // write it sees.
  for (int turn = 0; turn < 500 && seen == 0; ++turn) {
    timers.run_for(10ms);
    seen = saves.take();
  }
  pool.join();
  // The join lets a write still under way finish, and the second take adds it. Two writes for the
  // burst would thus show as 2.
  seen += saves.take();
  EXPECT_EQ(seen, 1);
  // The 100 of the first burst are still there after the stop and the new connection, so the total
  // is 200.
  EXPECT_EQ(json::read<GrantsFile>(testing::slurp(grants_path()))->users.at(kUnitUser).at("app-1").requests_today,
            200u);
  // The listener points at the local pool and timers, so it is cleared before they go out of
  // scope.
  store_.listener = {};
}

// ---- images ----------------------------------------------------------------

TEST(GatewaySize, TheSizeRule) {
  struct Case {
    std::optional<std::string> size;
    std::optional<ImageSize> want;
  };
  // A size is scaled to fit 1536, raised to at least 256 a side and rounded down to a multiple of
  // 16. So 2048x1024 is scaled by 0.75 to 1536x768, 4096x64 becomes 1536x24 and then 1536x256, and
  // 1000x700 becomes 992x688. Of the sides asked for, 64 and 4096 are accepted while 32 and 4097
  // are refused.
  const Case cases[] = {
      {"1024x1024", ImageSize{1024, 1024}},
      {"2048x1024", ImageSize{1536, 768}},
      {"64x64", ImageSize{256, 256}},
      {"1000x700", ImageSize{992, 688}},
      {"1024 x 1024", ImageSize{1024, 1024}},
      {" +512x512 ", ImageSize{512, 512}},
      {"auto", ImageSize{1024, 1024}},
      {" auto ", ImageSize{1024, 1024}},
      {"", ImageSize{1024, 1024}},
      {std::nullopt, ImageSize{1024, 1024}},
      {"4096x64", ImageSize{1536, 256}},
      {"1024X1024", std::nullopt},
      {"1024*1024", std::nullopt},
      {"32x1024", std::nullopt},
      {"1024x4097", std::nullopt},
      {"+x1024", std::nullopt},
      {"-1024x1024", std::nullopt},
      {"99999999999x1024", std::nullopt},
      {"1024x1024x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_size(c.size), c.want) << c.size.value_or("(none)");
}

// Used-up quotas give 429 and states that may pass give 503. Any code without a rule of its own,
// the empty one included, falls to 502.
TEST(GatewaySize, TheStatusOfAnImageError) {
  EXPECT_EQ(image_error_status("quota_exceeded"), 429);
  EXPECT_EQ(image_error_status("daily_quota_exceeded"), 429);
  EXPECT_EQ(image_error_status("sign_in_required"), 503);
  EXPECT_EQ(image_error_status("image_unavailable"), 503);
  EXPECT_EQ(image_error_status("image_failed"), 502);
  EXPECT_EQ(image_error_status(""), 502);
}

TEST_F(GatewayChat, WithoutAnImageHookImagesAreUnavailable) {
  api::Reply reply = post("/v1/images/generations", R"({"prompt":"a cat"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(code_of(reply), "image_unavailable");
  EXPECT_EQ(message_of(reply), "Images are not available on this computer right now.");
  // The refusal comes without a hook to call, and the request still leaves no slot behind.
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, TheImageBodyAndItsAnswers) {
  std::vector<GatewayImageRequest> seen;
  std::optional<ImageResult> result;
  // The hook holds references to the two locals and reads `result` at each call, so the test
  // changes the answer without setting the hook again. It must not be called once this test has
  // returned.
  store_.image_hook.set([&](GatewayImageRequest request) -> asio::awaitable<ImageResult> {
    seen.push_back(request);
    co_return *result;
  });
  const std::string four_thousand = [] {
    std::string s;
    // Each character takes three bytes, so the prompt is 12,000 bytes long. It passes because the
    // limit of 4000 counts characters, and one more letter makes it 4001.
    for (int i = 0; i < 4000; ++i) s += "\xE2\x82\xAC";
    return s;
  }();
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // A key given twice or a negative n makes the whole body unreadable, while an unknown key such
  // as `style` is ignored and n may be 0. A plain array is read by position as prompt, n, size and
  // response_format. Its n of 4 is just the limit set by the fixture, and 5 is refused.
  const Case cases[] = {
      {"[]", 400, "Send prompt (and optionally size) as JSON."},
      {R"({"prompt":"a","prompt":"b"})", 400, "Send prompt (and optionally size) as JSON."},
      {R"({"prompt":"a","n":-1})", 400, "Send prompt (and optionally size) as JSON."},
      {R"({})", 400, "prompt is required (at most 4000 characters)."},
      {R"({"prompt":" \t "})", 400, "prompt is required (at most 4000 characters)."},
      {nlohmann::json{{"prompt", four_thousand + "x"}}.dump(), 400, "prompt is required (at most 4000 characters)."},
      {R"({"prompt":"a","n":5})", 400, "n must be at most 4."},
      {R"({"prompt":"a","response_format":"url"})", 400, "Only response_format \"b64_json\" is supported."},
      {R"({"prompt":"a","size":"1024X1024"})", 400, "size must look like 1024x1024."},
      {nlohmann::json{{"prompt", four_thousand}}.dump(), 200, ""},
      {R"({"prompt":"a","n":0,"size":"2048x1024","response_format":"b64_json","style":"x"})", 200, ""},
      {R"(["a",4,"1000x700","b64_json"])", 200, ""},
  };
  result = ImageResult(std::string("aGVsbG8="));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    seen.clear();
    api::Reply reply = post("/v1/images/generations", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(message_of(reply), c.message);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    auto b = body_of(reply);
    EXPECT_EQ(b["data"], nlohmann::json::parse(R"([{"b64_json":"aGVsbG8="}])"));
    EXPECT_NEAR(b["created"].get<double>(), static_cast<double>(clock::unix_ms() / 1000), 5);
    // The hook runs once and one image comes back, whatever n was, even for the case that asks for
    // 4.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].app_name, "Writer");
  }
  seen.clear();
  post("/v1/images/generations", R"({"prompt":"  a cat ","size":"2048x1024"})");
  ASSERT_EQ(seen.size(), 1u);
  // A prompt of nothing but blanks is refused, but blanks around a real one are passed on as they
  // are. The hook gets the size after scaling, not the one asked for.
  EXPECT_EQ(seen[0].prompt, "  a cat ");
  EXPECT_EQ(seen[0].width, 1536u);
  EXPECT_EQ(seen[0].height, 768u);

  // Within this test the local type hides the namespace's own Failure.
  struct Failure {
    std::string code;
    int status;
  };
  const Failure failures[] = {{"daily_quota_exceeded", 429},
                              {"sign_in_required", 503},
                              {"image_unavailable", 503},
                              {"image_failed", 502},
                              {"", 502}};
  for (const Failure& f : failures) {
    result = ImageResult(Err(ImageFailure{f.code, "why"}));
    api::Reply reply = post("/v1/images/generations", R"({"prompt":"a"})");
    EXPECT_EQ(reply.status, f.status) << f.code;
    // The hook's code goes out unchanged, even when empty; only the status is worked out from it.
    EXPECT_EQ(code_of(reply), f.code);
    EXPECT_EQ(message_of(reply), "why");
  }
  EXPECT_EQ(count("gateway.cancel"), 0);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, AnImageThatTakesTooLongIsCancelled) {
  // The hook waits an hour, so the limit of 50 ms is what ends the request. Unlike a hook that
  // answers with a failure, this one is still running, which is why a cancel follows.
  store_.timing.image_wait = 50ms;
  store_.image_hook.set([](GatewayImageRequest) -> asio::awaitable<ImageResult> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return ImageResult(std::string());
  });
  api::Reply reply = post("/v1/images/generations", R"({"prompt":"a"})");
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(code_of(reply), "image_timeout");
  EXPECT_EQ(message_of(reply), "The image took too long.");
  EXPECT_EQ(count("gateway.cancel"), 1);
  EXPECT_EQ(in_flight(), 0u);
}

TEST(GatewayImageRunner, AnEngineThatIsGoneMakesNoImage) {
  asio::io_context io;
  // An empty weak pointer behaves like one whose engine has been destroyed: it cannot be locked,
  // so the hook has to answer without an engine.
  std::weak_ptr<api::AppState> gone;
  auto result =
      testing::run_coro(io, gateway_link::image_hook(gone)(GatewayImageRequest{"Writer", "a cat", 1024, 1024}));
  // The outer value says that the coroutine ran to its end and the inner one that it ended in a
  // failure, so both must be looked at before error() is read.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().code, "image_failed");
  EXPECT_EQ(result->error().message, "Tessivar Engine is stopping.");
  EXPECT_EQ(image_error_status(result->error().code), 502);
}

}  // namespace
}  // namespace tessivar::gateway
