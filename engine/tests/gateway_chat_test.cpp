// The chat and image endpoints on a store of the test's own, with hooks of
// the test's own: the body checks and changes, the token caps, the reply
// head, the answers before a head, the first-answer limit, the slot's
// release finished and unfinished, the size rule and the image answers.
#include "gateway_fixture.hpp"

#include "gateway/chat.hpp"
#include "gateway/images.hpp"
#include "gateway_link/images.hpp"
#include "runtime/task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::gateway {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<void> wait_long(std::shared_ptr<std::atomic<bool>> ended) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { *flag = true; }
  } mark{std::move(ended)};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

class GatewayChat : public GatewayUnit {
 protected:
  GatewayChat() {
    store_.record.with([](GatewayRecord& r) {
      r.registry->limits.max_input_chars = 1000;
      r.registry->limits.max_output_ceiling = 4096;
      r.registry->limits.concurrent_images = 1;
      r.registry->limits.images_per_request = 4;
    });
    access_ = connect()["access_token"];
  }

  // The hook answers with `answers` at once and keeps the request.
  void install_chat(std::vector<ChatAnswer> answers) {
    store_.chat_hook.set([this, answers](GatewayChatRequest request) {
      for (const ChatAnswer& a : answers) request.answer->send(a);
      requests_.push_back(request);
      return runtime::spawn_abortable(tasks_io_.get_executor(), wait_long(task_ended_), "test chat");
    });
  }
  api::Reply post(std::string path, std::string body) {
    api::Request req;
    req.method = api::Method::Post;
    req.path = path;
    req.headers.push_back({"authorization", "Bearer " + access_});
    req.body = std::move(body);
    auto owner = std::shared_ptr<GatewayStore>(std::shared_ptr<void>(), &store_);
    if (path == "/v1/chat/completions") return testing::run_coro(io_, chat_completions(owner, req, std::nullopt)).value();
    return testing::run_coro(io_, images_generations(owner, req, std::nullopt)).value();
  }
  api::Reply chat(const nlohmann::json& body) { return post("/v1/chat/completions", body.dump()); }
  // The rest of a streamed reply, and whether it broke off.
  std::string drain(api::Reply& reply, bool* broke = nullptr) {
    std::string out;
    for (;;) {
      auto piece = testing::run_coro(io_, reply.stream->next()).value();
      if (!piece) break;
      out += *piece;
    }
    if (broke) *broke = reply.stream->broke_off();
    return out;
  }
  void set_limits(std::optional<std::uint64_t> app_cap) {
    store_.record.with([&](GatewayRecord& r) {
      for (auto& app : r.registry->apps) app.max_output_tokens = app_cap;
    });
  }
  int count(std::string_view kind) {
    int n = 0;
    for (const std::string& k : kinds()) n += k == kind;
    return n;
  }
  std::uint32_t in_flight() {
    auto r = record();
    auto it = r.in_flight.find("app-1");
    return it == r.in_flight.end() ? 0 : it->second;
  }

  // The chat tasks run here, apart from the requests' context, which each
  // call runs until it has no work left.
  asio::io_context tasks_io_;
  std::string access_;
  std::vector<GatewayChatRequest> requests_;
  std::shared_ptr<std::atomic<bool>> task_ended_ = std::make_shared<std::atomic<bool>>(false);
};

const nlohmann::json kHello = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}};

std::vector<ChatAnswer> whole(std::string body, std::uint16_t status = 200,
                              std::optional<std::string> type = std::string("application/json")) {
  return {answer::Head{status, std::move(type)}, answer::Chunk{std::move(body)}, answer::End{}};
}

TEST_F(GatewayChat, TheBodyChecks) {
  install_chat(whole("{}"));
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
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
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, TheMessagesAreCountedInCharactersOfTheirCompactText) {
  install_chat(whole("{}"));
  // ["ééé"]: seven characters, ten bytes.
  nlohmann::json body = {{"messages", {"\xC3\xA9\xC3\xA9\xC3\xA9"}}};
  store_.record.with([](GatewayRecord& r) { r.registry->limits.max_input_chars = 7; });
  EXPECT_EQ(chat(body).status, 200);
  store_.record.with([](GatewayRecord& r) { r.registry->limits.max_input_chars = 6; });
  api::Reply refused = chat(body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(code_of(refused), "context_length_exceeded");
  EXPECT_EQ(message_of(refused), "The messages are longer than 6 characters.");
}

TEST_F(GatewayChat, TheTokenCapAndWhatTheRunnerReceives) {
  install_chat(whole("{}"));
  const std::string over =
      " allows at most 1024 tokens per answer. Ask for less, or raise the limit on the app page in your Tessivar "
      "account.";
  struct Case {
    std::optional<std::uint64_t> app_cap;
    nlohmann::json extra;
    std::optional<std::string> refusal;
    nlohmann::json max_tokens;  // null: absent in what the runner receives
  };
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
    drain(reply);
    ASSERT_EQ(requests_.size(), 1u);
    const nlohmann::json& sent = requests_[0].body;
    EXPECT_FALSE(sent.contains("model"));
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
    // The set-once hook keeps the first, so each case answers through the
    // sender the state keeps.
    store_.chat_hook.set([](GatewayChatRequest) { return runtime::TaskHandle(); });
    nlohmann::json body = kHello;
    if (!c.stream.is_null()) body["stream"] = c.stream;
    std::vector<ChatAnswer> answers = whole("the body", c.status, c.type);
    on_publish_ = [&](std::string_view kind) {
      if (kind != "gateway.activity") return;
      auto r = store_.record.copy();
      for (auto& [id, sender] : r.chat_senders)
        for (const ChatAnswer& a : answers) sender->send(a);
    };
    api::Reply reply = chat(body);
    on_publish_ = nullptr;
    EXPECT_EQ(reply.status, c.want_status);
    const std::string* type = reply.header("content-type");
    EXPECT_EQ(type ? std::optional<std::string>(*type) : std::nullopt, c.want_type);
    ASSERT_NE(reply.header("cache-control"), nullptr);
    EXPECT_EQ(*reply.header("cache-control"), "no-cache");
    ASSERT_TRUE(reply.stream);
    EXPECT_EQ(drain(reply), "the body");
  }
  EXPECT_EQ(count("gateway.cancel"), 0);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, AnswersBeforeAHead) {
  struct Case {
    std::vector<ChatAnswer> answers;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {{answer::Error{std::string("not_in_catalog"), "gone"}}, 503, "not_in_catalog", "gone"},
      {{answer::Error{std::nullopt, "no code"}}, 503, "llm_unavailable", "no code"},
      {{answer::Chunk{"x"}, answer::End{}}, 502, "llm_unavailable", "The model did not answer."},
      {{answer::End{}}, 502, "llm_unavailable", "The model did not answer."},
      {{}, 502, "llm_unavailable", "The model did not answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<ChatAnswer> answers = c.answers;
    on_publish_ = [&](std::string_view kind) {
      if (kind != "gateway.activity") return;
      std::shared_ptr<AnswerSender> sender;
      store_.record.with([&](GatewayRecord& r) {
        auto it = r.chat_senders.begin();
        sender = it->second;
        if (answers.empty()) r.chat_senders.erase(it);  // the channel closes with no message
      });
      for (const ChatAnswer& a : answers) sender->send(a);
    };
    api::Reply reply = chat(kHello);
    on_publish_ = nullptr;
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(code_of(reply), c.code);
    EXPECT_EQ(message_of(reply), c.message);
  }
  EXPECT_EQ(count("gateway.cancel"), 0);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_TRUE(record().chat_senders.empty());
}

TEST_F(GatewayChat, WithoutAHookTheRequestIsPublishedAndWaitsItsLimit) {
  store_.timing.chat_first_wait = 50ms;
  api::Reply reply = chat(kHello);
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(code_of(reply), "llm_timeout");
  EXPECT_EQ(message_of(reply), "The model did not start answering in time.");
  auto published = last("gateway.chat");
  ASSERT_TRUE(published);
  EXPECT_EQ((*published)["clientId"], "app-1");
  EXPECT_EQ((*published)["stream"], false);
  EXPECT_EQ((*published)["body"], kHello);
  auto activity = last("gateway.activity");
  ASSERT_TRUE(activity);
  EXPECT_EQ(*activity, (nlohmann::json{{"clientId", "app-1"}, {"name", "Writer"}, {"text", "Writer is using your AI"}}));
  // Timed out unfinished: cancelled under the published id.
  auto cancel = last("gateway.cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, (nlohmann::json{{"requestId", (*published)["requestId"]}}));
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, AnAppThatLeavesMidStreamCancelsItsRequestOnce) {
  install_chat({answer::Head{200, std::nullopt}, answer::Chunk{"data: 1\n\n"}});
  nlohmann::json body = kHello;
  body["stream"] = true;
  api::Reply reply = chat(body);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(in_flight(), 1u);
  EXPECT_EQ(testing::run_coro(io_, reply.stream->next()).value(), std::optional<std::string>("data: 1\n\n"));
  std::string request_id = record().chat_tasks.begin()->first;
  reply.stream.reset();  // the server drops the body of a client that closed
  tasks_io_.run_for(100ms);
  EXPECT_EQ(count("gateway.cancel"), 1);
  EXPECT_EQ(*last("gateway.cancel"), (nlohmann::json{{"requestId", request_id}}));
  EXPECT_TRUE(request_id.starts_with("app-"));
  EXPECT_TRUE(*task_ended_);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_TRUE(record().chat_senders.empty() && record().chat_tasks.empty());
  // The task's sends now fail.
  EXPECT_FALSE(requests_[0].answer->send(answer::Chunk{"late"}));
}

TEST_F(GatewayChat, ACompleteStreamCancelsNothing) {
  install_chat({answer::Head{200, std::nullopt}, answer::Chunk{"a"}, answer::Chunk{""}, answer::Chunk{"b"},
                answer::End{}});
  api::Reply reply = chat(kHello);
  bool broke = true;
  EXPECT_EQ(drain(reply, &broke), "ab");
  EXPECT_FALSE(broke);
  reply.stream.reset();
  tasks_io_.run_for(50ms);
  EXPECT_EQ(count("gateway.cancel"), 0);
  EXPECT_FALSE(*task_ended_);  // a finished slot aborts nothing
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, AnErrorAfterTheHeadBreaksTheBodyOff) {
  install_chat({answer::Head{200, std::nullopt}, answer::Chunk{"a"}, answer::Error{std::string("llm_failed"), "cut"}});
  api::Reply reply = chat(kHello);
  bool broke = false;
  EXPECT_EQ(drain(reply, &broke), "a");
  EXPECT_TRUE(broke);
  EXPECT_EQ(count("gateway.cancel"), 0);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, OneSlotGivesTheSingularMessage) {
  install_chat({answer::Head{200, std::nullopt}});
  api::Reply first = chat(kHello);
  ASSERT_EQ(first.status, 200);
  api::Reply second = chat(kHello);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(code_of(second), "rate_limited");
  EXPECT_EQ(message_of(second), "At most 1 request at the same time.");
}

// ---- images ----------------------------------------------------------------

TEST(GatewaySize, TheSizeRule) {
  struct Case {
    std::optional<std::string> size;
    std::optional<ImageSize> want;
  };
  const Case cases[] = {
      {"1024x1024", ImageSize{1024, 1024}}, {"2048x1024", ImageSize{1536, 768}},
      {"64x64", ImageSize{256, 256}},       {"1000x700", ImageSize{992, 688}},
      {"1024 x 1024", ImageSize{1024, 1024}}, {" +512x512 ", ImageSize{512, 512}},
      {"auto", ImageSize{1024, 1024}},      {" auto ", ImageSize{1024, 1024}},
      {"", ImageSize{1024, 1024}},          {std::nullopt, ImageSize{1024, 1024}},
      {"4096x64", ImageSize{1536, 256}},    {"1024X1024", std::nullopt},
      {"1024*1024", std::nullopt},          {"32x1024", std::nullopt},
      {"1024x4097", std::nullopt},          {"+x1024", std::nullopt},
      {"-1024x1024", std::nullopt},         {"99999999999x1024", std::nullopt},
      {"1024x1024x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_size(c.size), c.want) << c.size.value_or("(none)");
}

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
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, TheImageBodyAndItsAnswers) {
  std::vector<GatewayImageRequest> seen;
  std::optional<ImageResult> result;
  store_.image_hook.set([&](GatewayImageRequest request) -> asio::awaitable<ImageResult> {
    seen.push_back(request);
    co_return *result;
  });
  const std::string four_thousand = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "\xE2\x82\xAC";
    return s;
  }();
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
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
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].app_name, "Writer");
  }
  seen.clear();
  post("/v1/images/generations", R"({"prompt":"  a cat ","size":"2048x1024"})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].prompt, "  a cat ");
  EXPECT_EQ(seen[0].width, 1536u);
  EXPECT_EQ(seen[0].height, 768u);

  struct Failure {
    std::string code;
    int status;
  };
  const Failure failures[] = {{"daily_quota_exceeded", 429}, {"sign_in_required", 503}, {"image_unavailable", 503},
                              {"image_failed", 502}, {"", 502}};
  for (const Failure& f : failures) {
    result = ImageResult(Err(ImageFailure{f.code, "why"}));
    api::Reply reply = post("/v1/images/generations", R"({"prompt":"a"})");
    EXPECT_EQ(reply.status, f.status) << f.code;
    EXPECT_EQ(code_of(reply), f.code);
    EXPECT_EQ(message_of(reply), "why");
  }
  EXPECT_EQ(count("gateway.cancel"), 0);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(GatewayChat, AnImageThatTakesTooLongIsCancelled) {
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
  std::weak_ptr<api::AppState> gone;
  auto result = testing::run_coro(io, gateway_link::image_hook(gone)(GatewayImageRequest{"Writer", "a cat", 1024, 1024}));
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().code, "image_failed");
  EXPECT_EQ(result->error().message, "Tessivar Engine is stopping.");
  EXPECT_EQ(image_error_status(result->error().code), 502);
}

}  // namespace
}  // namespace tessivar::gateway
