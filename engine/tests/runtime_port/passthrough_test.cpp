// The runtime passthrough against the fake runtime on its own port: the
// path and allow-list refusals before the install check, what is forwarded
// (the body only), the runtime's answers passed on unchanged, a relayed
// pull's events, and the GPU lease of an unload.
#include "runtime_api/passthrough.hpp"

#include "api/app_state.hpp"
#include "doubles/fake_runtime.hpp"
#include "gpu/gpu.hpp"
#include "json/value.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "paths/paths.hpp"
#include "pull_api/pulls.hpp"
#include "runtime/events.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::testing {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kModel = "qwen3.5:0.8b";  // in the built-in catalog
// Replies are compared as whole strings, so member order and spacing belong to what these
// constants pin. The table test also reads the expected status out of the code inside them.
constexpr const char* kNotInstalled =
    R"({"error":{"code":"runtime_not_installed","message":"Install the local runtime first."}})";
constexpr const char* kNotFound = R"({"error":{"code":"not_found","message":"Unknown runtime endpoint."}})";
constexpr const char* kNotAvailable =
    R"({"error":{"code":"not_allowed","message":"This runtime endpoint is not available."}})";
constexpr const char* kUseChat =
    R"({"error":{"code":"not_allowed","message":"Use the chat endpoint; it runs the model picked in Tessivar Hub."}})";
constexpr const char* kCatalogOnly =
    R"({"error":{"code":"not_allowed","message":"Only models from the Tessivar catalog can be downloaded."}})";

// Each test gets its own engine, one registered client and a fake runtime in the engine's home.
// The order of the members matters: the secret and the fake are made from the engine, and the
// scenario path comes from the fake. They are destroyed in reverse, the engine last.
class PassthroughTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the engine state is still there. It is needed even
  // where a test never calls fake.start(), because a forwarded request can start the runtime by
  // itself.
  void TearDown() override { ollama::stop_runtime(*engine.state().runtime); }
  // Sends the client's secret with every request and blocks until the whole reply is in, which is
  // why the unload test has to run it on another thread.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return engine.call(RequestSpec{method, target, secret, std::move(headers), body, {}});
  }

  TestEngine engine;
  std::string secret = engine.add_client("hub");
  FakeRuntime fake{engine.home()};
  ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, fake.scenario_path().string()};
};

// The runtime is not installed here, so a 409 marks a request that got past both the path check
// and the allow-list. An unload passes with keep_alive 0 or "0" and a prompt that is absent, empty
// or not text; 0.0, "5m", "hi" or an images member, even null, is sent to the chat endpoint. For a
// pull, "model" wins over "name" when it is text: with "model":5 the name decides, with
// "qwen3.5:0.8b:latest" the name "other" is ignored.
TEST_F(PassthroughTest, RefusesByPathThenAllowListThenInstall) {
  const struct {
    const char* method;
    const char* target;
    std::string body;
    const char* reply;
  } cases[] = {
      {"GET", "/ollama/api/../api/tags", "", kNotFound},
      {"GET", "/ollama/api/%2e%2E/api/tags", "", kNotFound},
      {"GET", "/ollama/api/tags..", "", kNotFound},
      {"GET", "/ollama/v1/models", "", kNotFound},
      {"GET", "/ollama/api", "", kNotFound},
      {"GET", "/ollama/ap", "", kNotFound},
      {"GET", "/ollama/api/", "", kNotAvailable},
      {"POST", "/ollama/api/chat", "", kNotAvailable},
      {"PUT", "/ollama/api/tags", "", kNotAvailable},
      {"GET", "/ollama/api/pull", "", kNotAvailable},
      {"HEAD", "/ollama/api/version", "", nullptr},  // 403 without a body
      {"DELETE", "/ollama/api/tags", "", kNotAvailable},
      {"GET", "/ollama/api/Tags", "", kNotAvailable},
      {"POST", "/ollama/api/generate", R"({"model":"m","keep_alive":0})", kNotInstalled},
      {"POST", "/ollama/api/generate", R"({"model":"m","keep_alive":"0"})", kNotInstalled},
      {"POST", "/ollama/api/generate", R"({"model":"m","keep_alive":0,"prompt":""})", kNotInstalled},
      {"POST", "/ollama/api/generate", R"({"model":"m","keep_alive":0,"prompt":7})", kNotInstalled},
      {"POST", "/ollama/api/generate", R"({"model":"m","keep_alive":0.0})", kUseChat},
      {"POST", "/ollama/api/generate", R"({"model":"m","keep_alive":"5m"})", kUseChat},
      {"POST", "/ollama/api/generate", R"({"model":"m","keep_alive":0,"prompt":"hi"})", kUseChat},
      {"POST", "/ollama/api/generate", R"({"model":"m","keep_alive":0,"images":null})", kUseChat},
      {"POST", "/ollama/api/generate", R"({"model":"m"})", kUseChat},
      {"POST", "/ollama/api/generate", "not json", kUseChat},
      {"POST", "/ollama/api/pull", R"({"name":"qwen3.5:0.8b"})", kNotInstalled},
      {"POST", "/ollama/api/pull", R"({"model":"qwen3.5:0.8b:latest","name":"other"})", kNotInstalled},
      {"POST", "/ollama/api/pull", R"({"model":"other:1b"})", kCatalogOnly},
      {"POST", "/ollama/api/pull", R"({"model":5,"name":"qwen3.5:0.8b"})", kNotInstalled},
      {"POST", "/ollama/api/pull", "not json", kCatalogOnly},
      {"GET", "/ollama/api/tags", "", kNotInstalled},
      {"POST", "/ollama/api/show", "", kNotInstalled},
      {"DELETE", "/ollama/api/delete", "", kNotInstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto reply = call(c.method, c.target, c.body);
    // The HEAD row has no body to compare, so only its status is checked. The continue also keeps
    // the null pointer away from the JSON parse and the string comparison below.
    if (c.reply == nullptr) {
      EXPECT_EQ(reply.status, 403);
      continue;
    }
    // The status follows from the expected body, so the two cannot disagree in a row: kUseChat
    // holds "not_allowed" and gives 403, kNotInstalled holds neither code and gives 409.
    EXPECT_EQ(reply.status, json_of(c.reply)["error"]["code"] == "not_found"     ? 404
                            : json_of(c.reply)["error"]["code"] == "not_allowed" ? 403
                                                                                 : 409);
    EXPECT_EQ(reply.body, c.reply);
  }
}

TEST_F(PassthroughTest, ForwardsTheBodyOnlyAndPassesTheAnswerOn) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  // Written before the first request, since that request starts the runtime. Only /api/show has a
  // fixed reply; /api/tags gets the fake's own answer, an empty list.
  fake.write_scenario(
      {{"replies", {{{"path", "/api/show"}, {"status", 404}, {"body", R"({"error":"model 'x' not found"})"}}}}});
  // Not running: the runtime is started first.
  auto tags = call("GET", "/ollama/api/tags?verbose=1", "", {{"X-Custom", "1"}, {"Cookie", "a=b"}});
  ASSERT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(tags.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(tags.body, R"({"models":[]})");

  // This 404 is the runtime's: its "error" is a plain text, while the engine's own refusals carry
  // an object with a code and a message. The status must come through as it is, not turned into an
  // engine error.
  auto show = call("POST", "/ollama/api/show", R"({"model":"x"})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(show.status, 404);
  EXPECT_EQ(show.body, R"({"error":"model 'x' not found"})");

  auto sent = fake.requests();
  std::vector<doubles::RuntimeRequest> passed;
  // Other requests that reached the fake are left out, so index 0 is the tags call and index 1 the
  // show call.
  for (auto& r : sent)
    if (r.path == "/api/tags" || r.path == "/api/show") passed.push_back(r);
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0].target, "/api/tags");  // no query
  EXPECT_EQ(passed[1].method, "POST");
  EXPECT_EQ(passed[1].body, R"({"model":"x"})");
  // Header names are case-insensitive, hence the lowering before each comparison. Besides the two
  // headers set above, the names that could carry the engine's own credentials are checked,
  // because call() hands over the client's secret.
  for (const auto& r : passed) {
    SCOPED_TRACE(r.path);
    for (const auto& name : r.headers) {
      EXPECT_NE(ascii::lower(name), "x-custom");
      EXPECT_NE(ascii::lower(name), "cookie");
      EXPECT_NE(ascii::lower(name), "authorization");
      EXPECT_NE(ascii::lower(name), "x-engine-api");
    }
  }
  // The fake records header names without values, so this shows that the show request has a
  // content type, not which one.
  bool typed = false;
  for (const auto& name : passed[1].headers) typed = typed || ascii::lower(name) == "content-type";
  EXPECT_TRUE(typed);
}

TEST_F(PassthroughTest, RelayedPullPublishesProgress) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  // With 1 ms between lines all of them arrive well inside the 250 ms spacing, which is what holds
  // the layer event back. Its 10 of 10 then shows up only in the "success" event. The last piece
  // has no line feed and must not become an event.
  fake.write_scenario({{"pulls",
                        {{kModel,
                          {{"lines",
                            {"{\"status\":\"pulling manifest\"}\n", "{\"error\":\"a layer failed\"}\n", "not json\n",
                             "{\"status\":\"pulling a\",\"digest\":\"a\",\"total\":10,\"completed\":10}\n",
                             "{\"status\":\"success\"}\n", "{\"status\":\"after\"}"}},
                           {"delay_ms", 1}}}}}});
  ASSERT_TRUE(fake.start());
  // Subscribed before the pull, because call() returns only after the whole body has passed and
  // the events are published along the way.
  auto sub = runtime::subscribe(engine.state().events);
  auto reply = call("POST", "/ollama/api/pull", R"({"model":"qwen3.5:0.8b"})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/x-ndjson");
  // The body passes unchanged, the unread last piece included.
  EXPECT_TRUE(reply.body.ends_with("{\"status\":\"success\"}\n{\"status\":\"after\"}")) << reply.body;
  std::vector<Json> seen;
  auto end = std::chrono::steady_clock::now() + 5s;
  // The empty check comes first, as back() needs an element. Each round reads all that is waiting,
  // so an event queued behind "success" would also land in the list and fail the comparison.
  while (std::chrono::steady_clock::now() < end && (seen.empty() || seen.back()["status"] != "success")) {
    while (auto next = sub.try_read())
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next))
        if (e->kind == "model.pull") seen.push_back(e->data);
    std::this_thread::sleep_for(10ms);
  }
  // The error line is published and reading goes on; the layer line within
  // 250 ms of the first is counted but not sent; "success" always is.
  EXPECT_EQ(seen, (std::vector<Json>{
                      {{"completed", nullptr}, {"name", kModel}, {"status", "pulling manifest"}, {"total", nullptr}},
                      {{"error", "a layer failed"}, {"name", kModel}, {"status", "error"}},
                      {{"completed", 10}, {"name", kModel}, {"status", "success"}, {"total", 10}},
                  }));
  // A relayed pull is not one of the engine's own: nothing to pause.
  EXPECT_TRUE(engine.state().pulls->names().empty());
}

TEST_F(PassthroughTest, UnloadQueuesForTheGpu) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  // The 400 ms delay keeps the lease open long enough for a poll every 5 ms to see it. The model
  // "m" is outside the catalog: an unload is not bound to it.
  fake.write_scenario(
      {{"models", {{{"name", "m"}, {"size", 1}}}}, {"replies", {{{"path", "/api/generate"}, {"delay_ms", 400}}}}});
  ASSERT_TRUE(fake.start());
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    gpu::GpuPriority priority;
    std::string label;
  } cases[] = {
      {"neither header", {}, gpu::GpuPriority::Interactive, "model"},
      {"background, a label with a tab",
       {{"x-engine-priority", "background"}, {"x-engine-label", "bulk\tjob"}},
       gpu::GpuPriority::Background,
       "bulk\tjob"},
      {"an unknown priority", {{"x-engine-priority", "Image"}}, gpu::GpuPriority::Interactive, "model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The async policy is required: a deferred call would run only inside get(), after the polling
    // has given up, and no lease would ever be seen.
    auto pending = std::async(std::launch::async, [&] {
      return call("POST", "/ollama/api/generate", R"({"model":"m","keep_alive":0})", c.headers);
    });
    std::optional<gpu::GpuQueueEntry> seen;
    for (auto end = std::chrono::steady_clock::now() + 3s; !seen && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      auto snap = gpu::snapshot(engine.state().gpu);
      if (!snap.active.empty()) seen = snap.active.front();
    }
    // Collected before `seen` is asserted, so the request is over and its captured references are
    // no longer used, even when no lease was observed.
    auto reply = pending.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json_of(reply.body)["done_reason"], "unload");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->kind, gpu::GpuKind::Llm);
    EXPECT_EQ(seen->priority, c.priority);
    EXPECT_EQ(seen->label, c.label);
    EXPECT_EQ(seen->app, "hub");
    // The lease ends with the reply.
    for (auto end = std::chrono::steady_clock::now() + 2s;
         !gpu::snapshot(engine.state().gpu).active.empty() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    // The next row depends on this too: a lease left over would be the first active entry and be
    // taken for that row's own.
    EXPECT_TRUE(gpu::snapshot(engine.state().gpu).active.empty());
  }
}

}  // namespace
}  // namespace tessivar::testing
