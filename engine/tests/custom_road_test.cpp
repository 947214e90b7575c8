#include "active_model/address.hpp"
#include "active_model/endpoints.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "doubles/endpoint_doubles.hpp"
#include "files/log.hpp"
#include "json/value.hpp"
#include "llm_api/access.hpp"
#include "paths/paths.hpp"
#include "runtime/lifecycle.hpp"
#include "support/test_engine.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace tessivar::testing {
namespace {

using active_model::Protocol;
using doubles::AnthropicEndpointDouble;
using doubles::OpenAiEndpointDouble;

constexpr const char* kOpenAiHost = "api.one.example.com";
constexpr const char* kClaudeHost = "api.claude.example.com";
constexpr const char* kCustomChat = R"({"messages":[{"role":"user","content":"Hi"}]})";
constexpr const char* kCustomStreamChat = R"({"messages":[{"role":"user","content":"Hi"}],"stream":true})";

class CustomRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openai_.ok() && claude_.ok()) << "openssl could not make the test certificates";
    engine_ = std::make_unique<TestEngine>();
    app_ = engine_->add_client("shellet");
    active_model::apply_access_answer(*engine_->state().models,
                                      json::parse(R"({"status":"approved","anyEndpoint":true})").value());
    // The access answer just stored counts as fresh: no request re-asks it.
    engine_->state().custom_access_checked_at->stamp();
  }

  void use(const std::string& base_url, const std::string& model, Protocol protocol,
           std::optional<std::string> effort = std::nullopt, std::optional<std::string> key = "sk-test") {
    active_model::SaveEndpointInput in;
    in.base_url = base_url;
    in.model = model;
    in.protocol = protocol;
    in.effort = std::move(effort);
    in.api_key = std::move(key);
    auto id = active_model::save_custom_endpoint(*engine_->state().models, in);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(active_model::use_custom_endpoint(*engine_->state().models, *id));
  }
  void use_openai(std::optional<std::string> effort = std::nullopt, std::string model = "gpt-6.1-sol") {
    use(openai_.address(kOpenAiHost, "/v1"), model, Protocol::OpenAi, std::move(effort));
  }
  void use_claude(std::string path = "/v1", std::string model = "claude-sonnet-4-6") {
    use(claude_.address(kClaudeHost, path), model, Protocol::Anthropic, std::nullopt, "sk-ant-test");
  }

  HttpReply post(const std::string& body, const std::string& path = "/v1/chat/completions",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return engine_->call(RequestSpec{"POST", path, app_, std::move(headers), body, {}});
  }
  nlohmann::json rows() { return usage::view(*engine_->state().usage)["rows"]; }
  std::uint64_t jobs() { return engine_->state().lifecycle->jobs(); }

  OpenAiEndpointDouble openai_{{kOpenAiHost}};
  AnthropicEndpointDouble claude_{{kClaudeHost}, "sk-ant-test"};
  ScopedEnv ca_{"CURL_CA_BUNDLE", OpenAiEndpointDouble::ca_file().string()};
  ScopedEnv hosts_{"TESSIVAR_TEST_PUBLIC_HOSTS", std::string(kOpenAiHost) + "," + kClaudeHost};
  std::unique_ptr<TestEngine> engine_;
  std::string app_;
};

// The body as the endpoint received it, after the rewrite and the usage ask.
TEST_F(CustomRoadTest, OpenAiRewritesOnTheWire) {
  const struct {
    const char* what;
    std::optional<std::string> effort;
    std::string path;
    std::string body;
    std::string target;
    std::string sent;
  } cases[] = {
      {"model set, template and effort dropped", std::nullopt, "/v1/chat/completions",
       R"({"model":"local:x","chat_template_kwargs":{"a":1},"reasoning_effort":"low","messages":[]})",
       "/v1/chat/completions", R"({"messages":[],"model":"gpt-6.1-sol"})"},
      {"completions", std::nullopt, "/v1/completions", R"({"prompt":"Hi"})", "/v1/completions",
       R"({"model":"gpt-6.1-sol","prompt":"Hi"})"},
      {"a stream asks for usage", std::nullopt, "/v1/chat/completions", R"({"stream":true,"stream_options":7})",
       "/v1/chat/completions", R"({"model":"gpt-6.1-sol","stream":true,"stream_options":{"include_usage":true}})"},
      {"an array is passed as it is", std::nullopt, "/v1/chat/completions", "[1, 2]", "/v1/chat/completions", "[1,2]"},
      // Last: a saved effort stays with the endpoint for the cases after it.
      {"the endpoint's effort", "high", "/v1/chat/completions", R"({"reasoning_effort":"low","messages":[]})",
       "/v1/chat/completions", R"({"messages":[],"model":"gpt-6.1-sol","reasoning_effort":"high"})"},
  };
  for (const auto& c : cases) {
    use_openai(c.effort);
    std::size_t before = openai_.received().size();
    auto r = post(c.body, c.path, {{"x-engine-label", "Drafts"}, {"x-engine-run", "r1"}});
    auto got = openai_.received();
    ASSERT_EQ(got.size(), before + 1) << c.what << " " << r.status << " " << r.body;
    EXPECT_EQ(got.back().target, c.target) << c.what;
    EXPECT_EQ(got.back().body, c.sent) << c.what;
    EXPECT_EQ(got.back().header("authorization"), "Bearer sk-test") << c.what;
    for (const auto& [name, value] : got.back().headers)
      EXPECT_NE(name.rfind("x-engine", 0), 0u) << c.what << ": " << name << " was passed on";
  }
}

// Only a refusal that names the usage ask of a request the engine added it
// to is sent once more, as rewritten and without the ask.
TEST_F(CustomRoadTest, UsageRefusalRetry) {
  const struct {
    const char* what;
    OpenAiEndpointDouble::Mode mode;
    std::string body;
    std::size_t sends;
    int status;
    std::string type;
    std::size_t booked;
  } cases[] = {
      {"400 naming Stream_Options: once more without the ask", OpenAiEndpointDouble::Mode::kRefuseUsageAsk,
       kCustomStreamChat, 2, 200, "text/event-stream", 1},
      {"422 naming neither: relayed, nothing booked", OpenAiEndpointDouble::Mode::kUnprocessable, kCustomStreamChat, 1,
       422, "application/problem+json", 0},
      {"the app's own ask: the 400 is relayed", OpenAiEndpointDouble::Mode::kRefuseUsageAsk,
       R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})", 1, 400, "application/json", 0},
      {"not streamed: no ask, no refusal", OpenAiEndpointDouble::Mode::kRefuseUsageAsk, kCustomChat, 1, 200,
       "application/json", 1},
  };
  use_openai();
  for (const auto& c : cases) {
    openai_.set_mode(c.mode);
    std::size_t before = openai_.received().size();
    std::size_t rows_before = rows().empty() ? 0 : rows()[0]["requests"].get<std::size_t>();
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), c.type) << c.what;
    auto got = openai_.received();
    ASSERT_EQ(got.size(), before + c.sends) << c.what;
    if (c.sends == 2) {
      EXPECT_EQ(
          got[before].body,
          R"({"messages":[{"content":"Hi","role":"user"}],"model":"gpt-6.1-sol","stream":true,"stream_options":{"include_usage":true}})");
      EXPECT_EQ(got[before + 1].body,
                R"({"messages":[{"content":"Hi","role":"user"}],"model":"gpt-6.1-sol","stream":true})");
    }
    if (c.status == 422) EXPECT_EQ(r.body, R"({"detail":"temperature must be at most 2"})");
    std::size_t rows_after = rows().empty() ? 0 : rows()[0]["requests"].get<std::size_t>();
    EXPECT_EQ(rows_after - rows_before, c.booked) << c.what;
  }
  EXPECT_EQ(jobs(), 0u);
}

// What the app gets back, and what is booked for it.
TEST_F(CustomRoadTest, RelayAndBooking) {
  const struct {
    const char* what;
    OpenAiEndpointDouble::Mode mode;
    std::string model;
    std::string body;
    int status;
    std::string type;
    bool usage_chunk;
    std::uint64_t output;
    std::optional<std::uint64_t> cost;  // none: unpriced
  } cases[] = {
      {"whole, priced", OpenAiEndpointDouble::Mode::kNormal, "gpt-6.1-sol", kCustomChat, 200, "application/json", false,
       7, 92},
      {"streamed without the app's ask: no usage chunk", OpenAiEndpointDouble::Mode::kNormal, "gpt-6.1-sol",
       kCustomStreamChat, 200, "text/event-stream", false, 7, 92},
      {"streamed with it: the usage chunk", OpenAiEndpointDouble::Mode::kNormal, "house-model",
       R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})", 200, "text/event-stream", true, 7,
       std::nullopt},
      {"no content type: application/json", OpenAiEndpointDouble::Mode::kNoContentType, "house-model", kCustomChat, 200,
       "application/json", false, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(usage::reset(*engine_->state().usage));
    use_openai(std::nullopt, c.model);
    openai_.set_mode(c.mode);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("content-type").value_or(""), c.type) << c.what;
    EXPECT_EQ(r.body.find("\"choices\":[]") != std::string::npos, c.usage_chunk) << c.what << "\n" << r.body;
    auto booked = rows();
    ASSERT_EQ(booked.size(), 1u) << c.what;
    EXPECT_EQ(booked[0]["model"], "custom:" + c.model) << c.what;
    EXPECT_EQ(booked[0]["app"], "shellet") << c.what;
    EXPECT_EQ(booked[0]["input"], doubles::kEndpointPromptTokens) << c.what;
    EXPECT_EQ(booked[0]["output"], c.output) << c.what;
    EXPECT_EQ(booked[0]["estimated"], 0) << c.what;
    EXPECT_EQ(booked[0]["costMicros"], c.cost.value_or(0)) << c.what;
    EXPECT_EQ(booked[0]["unpriced"], c.cost ? 0 : 1) << c.what;
  }
}

TEST_F(CustomRoadTest, AServerErrorIsRelayedAndNotBooked) {
  use_openai();
  openai_.set_mode(OpenAiEndpointDouble::Mode::kServerError);
  auto r = post(kCustomChat);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":{"message":"The server had an error.","type":"server_error"}})");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(CustomRoadTest, ARedirectIsRelayedNotFollowed) {
  use_openai();
  openai_.set_mode(OpenAiEndpointDouble::Mode::kRedirect);
  auto r = post(kCustomChat);
  EXPECT_EQ(r.status, 307);
  ASSERT_EQ(openai_.received().size(), 1u);
  EXPECT_EQ(openai_.received()[0].target, "/v1/chat/completions");
}

// No request reaches an endpoint whose vetting fails. The saved address is
// changed behind the save's own checks, as a record from elsewhere might
// hold it; the vetting refuses it by name, before any lookup.
TEST_F(CustomRoadTest, VettingRefusalsSendNothing) {
  const struct {
    std::string address;
    std::string message;
  } cases[] = {
      {"https://api.one.example.test/v1", std::string(active_model::kLocalAddressSentence)},
      {"http://" + std::string(kOpenAiHost) + "/v1",
       "The address must start with https://, for example https://api.openai.com/v1."},
  };
  use_openai();
  for (const auto& c : cases) {
    {
      active_model::Change change(*engine_->state().models);
      for (auto& e : change.record().customs) e.base_url = c.address;
      change.commit();
    }
    auto r = post(kCustomChat);
    EXPECT_EQ(r.status, 403) << c.address;
    EXPECT_EQ(r.body, R"({"error":{"code":"endpoint_not_allowed","message":")" + c.message + "\"}}") << c.address;
  }
  EXPECT_EQ(openai_.connections(), 0);
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(CustomRoadTest, ABodyThatIsNotJsonSendsNothing) {
  use_openai();
  auto bad = post("{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":{"code":"invalid_request","message":"The body must be JSON."}})");
  EXPECT_EQ(openai_.connections(), 0);
}

TEST_F(CustomRoadTest, AnEndpointThatDoesNotAnswer) {
  use(std::string("https://") + kOpenAiHost + ":9/v1", "gpt-6.1-sol", Protocol::OpenAi);
  auto r = post(kCustomChat);
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find(R"("code":"endpoint_error","message":"The custom endpoint did not answer: )"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(jobs(), 0u);
}

// ---- Anthropic Messages ----------------------------------------------------

std::string content_of_stream(const std::string& body, std::string& finish, bool& done) {
  std::string text;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("data: ", 0) != 0) continue;
    std::string payload = line.substr(6);
    if (payload == "[DONE]") {
      done = true;
      continue;
    }
    auto v = json::parse(payload).value();
    for (const auto& choice : v["choices"]) {
      if (choice["delta"].contains("content") && choice["delta"]["content"].is_string())
        text += choice["delta"]["content"].get<std::string>();
      if (choice["finish_reason"].is_string()) finish = choice["finish_reason"].get<std::string>();
    }
  }
  return text;
}

TEST_F(CustomRoadTest, AnthropicAddressFormsAndHeaders) {
  for (const char* path : {"/v1/", "/v1", ""}) {
    use_claude(path);
    std::size_t before = claude_.received().size();
    auto r = post(kCustomChat, "/v1/chat/completions", {{"x-api-key", "sk-app"}, {"anthropic-version", "2020-01-01"}});
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    auto got = claude_.received();
    ASSERT_EQ(got.size(), before + 1) << path;
    EXPECT_EQ(got.back().target, "/v1/messages") << path;
    EXPECT_EQ(got.back().header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(got.back().header("x-api-key"), "sk-ant-test");
    EXPECT_EQ(got.back().header("authorization"), "");
    auto sent = json::parse(got.back().body).value();
    EXPECT_EQ(sent["model"], "claude-sonnet-4-6");
  }
}

TEST_F(CustomRoadTest, AnthropicWholeAndErrors) {
  use_claude();
  auto whole = post(kCustomChat);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("content-type").value_or(""), "application/json");
  auto completion = json::parse(whole.body).value();
  EXPECT_EQ(completion["object"], "chat.completion");
  EXPECT_EQ(completion["choices"][0]["message"]["content"], "Hello there");
  EXPECT_EQ(completion["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(completion["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "lookup");
  auto booked = rows();
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_EQ(booked[0]["model"], "custom:claude-sonnet-4-6");
  EXPECT_EQ(booked[0]["input"], doubles::kMessagesInputTokens);
  EXPECT_EQ(booked[0]["output"], doubles::kMessagesOutputTokens);
  EXPECT_EQ(booked[0]["costMicros"], 210);

  const struct {
    const char* what;
    AnthropicEndpointDouble::Mode mode;
    std::string path;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"completions have no Messages form", AnthropicEndpointDouble::Mode::kNormal, "/v1/completions",
       R"({"prompt":"x"})", 404,
       R"({"error":{"code":"not_supported","message":"This endpoint uses the Anthropic Messages API, which only has chat. Use /v1/chat/completions."}})"},
      {"no messages", AnthropicEndpointDouble::Mode::kNormal, "/v1/chat/completions", R"({"messages":[]})", 400,
       R"({"error":{"code":"invalid_request","message":"The request has no messages."}})"},
      {"401 in the OpenAI form", AnthropicEndpointDouble::Mode::kUnauthorized, "/v1/chat/completions", kCustomChat, 401,
       R"({"error":{"code":"authentication_error","message":"invalid x-api-key","type":"authentication_error"}})"},
      {"an HTML page", AnthropicEndpointDouble::Mode::kHtml, "/v1/chat/completions", kCustomChat, 502,
       R"({"error":{"code":"endpoint_error","message":"The endpoint did not return a Messages API answer."}})"},
  };
  for (const auto& c : cases) {
    claude_.set_mode(c.mode);
    std::size_t sent_before = claude_.received().size();
    auto r = post(c.body, c.path);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
    if (c.status == 404 || c.status == 400) EXPECT_EQ(claude_.received().size(), sent_before) << c.what;
  }
  EXPECT_EQ(rows()[0]["requests"], 1) << "refusals book nothing";
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(CustomRoadTest, AnthropicStreams) {
  const struct {
    const char* what;
    AnthropicEndpointDouble::Mode mode;
    std::string body;
    bool usage_chunk;
    bool complete;
  } cases[] = {
      {"LF", AnthropicEndpointDouble::Mode::kNormal, kCustomStreamChat, false, true},
      {"CRLF, with the app's usage ask", AnthropicEndpointDouble::Mode::kCrlf,
       R"({"messages":[{"role":"user","content":"Hi"}],"stream":true,"stream_options":{"include_usage":true}})", true,
       true},
      {"a last event without its blank line", AnthropicEndpointDouble::Mode::kNoLastBlankLine, kCustomStreamChat, false,
       true},
      {"an error event", AnthropicEndpointDouble::Mode::kErrorEvent, kCustomStreamChat, false, false},
      {"\"stream\": \"true\" is no stream", AnthropicEndpointDouble::Mode::kNormal,
       R"({"messages":[{"role":"user","content":"Hi"}],"stream":"true"})", false, false},
  };
  use_claude();
  for (const auto& c : cases) {
    claude_.set_mode(c.mode);
    auto r = post(c.body);
    ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
    if (c.body.find("\"true\"") != std::string::npos) {
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json") << c.what;
      continue;
    }
    EXPECT_EQ(r.header("content-type").value_or(""), "text/event-stream") << c.what;
    std::string finish;
    bool done = false;
    std::string text = content_of_stream(r.body, finish, done);
    EXPECT_EQ(r.body.find("\"choices\":[]") != std::string::npos, c.usage_chunk) << c.what << "\n" << r.body;
    if (!c.complete) {
      // The error event's own message, in an OpenAI error chunk.
      EXPECT_NE(r.body.find(R"(data: {"error":{"code":"overloaded_error","message":"Overloaded")"), std::string::npos)
          << c.what << "\n"
          << r.body;
      EXPECT_EQ(text, "Hello") << c.what;
      continue;
    }
    EXPECT_TRUE(done) << c.what;
    EXPECT_EQ(text, "Hello there") << c.what;
    EXPECT_EQ(finish, "tool_calls") << c.what;
  }
  EXPECT_EQ(jobs(), 0u);
}

std::vector<std::string> trace_entries() {
  std::ifstream in(paths::logs_dir() / "engine.log");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
    if (line.find("anthropic stream: ") != std::string::npos || line.rfind("  head: ", 0) == 0) out.push_back(line);
  return out;
}

// The trace variable is read at each stream end: changed between requests,
// it takes effect without a restart; a whole answer never writes one.
TEST_F(CustomRoadTest, AnthropicTrace) {
  use_claude();
  const struct {
    const char* value;
    std::string body;
    std::size_t lines;
  } cases[] = {{nullptr, kCustomStreamChat, 0},
               {"1", kCustomStreamChat, 1},
               {"1", kCustomChat, 1},
               {"text", kCustomStreamChat, 3},
               {nullptr, kCustomStreamChat, 3}};
  for (const auto& c : cases) {
    ScopedEnv trace("TESSIVAR_ENGINE_TRACE", c.value);
    ASSERT_EQ(post(c.body).status, 200);
    EXPECT_EQ(trace_entries().size(), c.lines) << (c.value ? c.value : "unset");
  }
  auto entries = trace_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_NE(entries[0].find("anthropic stream: stop=tool_use blocks[text=1,thinking=1,tool_use=1] text=11 chars"),
            std::string::npos)
      << entries[0];
  EXPECT_EQ(entries[2], "  head: Hello there");
}

// An app that leaves mid-stream: one booking, the job count back.
TEST_F(CustomRoadTest, DisconnectMidStreamBooksOnce) {
  const struct {
    const char* what;
    bool claude;
  } cases[] = {{"OpenAI style", false}, {"Messages", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(usage::reset(*engine_->state().usage));
    if (c.claude) {
      use_claude();
      claude_.set_mode(AnthropicEndpointDouble::Mode::kHold);
    } else {
      use_openai();
      openai_.set_mode(OpenAiEndpointDouble::Mode::kHold);
    }
    {
      Connection conn(engine_->port());
      RequestSpec spec{"POST", "/v1/chat/completions", app_, {{"Content-Type", "application/json"}}, kCustomStreamChat,
                       {}};
      conn.send(render(spec, engine_->port()));
      std::string got = conn.read_until("data: ");
      ASSERT_NE(got.find("200"), std::string::npos) << c.what << got;
      EXPECT_EQ(jobs(), 1u) << c.what;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((jobs() != 0 || rows().empty()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(jobs(), 0u) << c.what;
    auto booked = rows();
    ASSERT_EQ(booked.size(), 1u) << c.what;
    EXPECT_EQ(booked[0]["requests"], 1) << c.what;
  }
}

}  // namespace
}  // namespace tessivar::testing
