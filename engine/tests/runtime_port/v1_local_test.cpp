// The /v1 inference endpoint through the real engine and the fake runtime on
// the runtime's own port: the intake's refusals in order, the request tags,
// embeddings, the body the runtime gets, metered streams, session models,
// load failures and their recoveries, an app that leaves, and a runtime
// that breaks its answer off.
#include "../llm_events.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "doubles/fake_runtime.hpp"
#include "gpu/gpu.hpp"
#include "json/members.hpp"
#include "json/value.hpp"
#include "ollama/supervisor.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"
#include "usage/book.hpp"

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

constexpr const char* kActive = "qwen3.5:0.8b";          // in the built-in catalog
constexpr const char* kOther = "qwen3.5:2b-q4_K_M";      // in the catalog too
// The session name is made from kOther: the colon becomes a dash and the letters go to lower case,
// so "q4_K_M" ends as "q4_k_m".
constexpr const char* kOtherSession = "tessivar/s-qwen3.5-2b-q4_k_m";
// The "x" here is not used to pick a model. The header or the active choice does that, and the
// engine replaces the name before the runtime sees it.
constexpr const char* kChatBody = R"({"model":"x","messages":[{"role":"user","content":"hi"}]})";
constexpr const char* kStreamBody = R"({"model":"x","messages":[{"role":"user","content":"hi"}],"stream":true})";
constexpr const char* kLoadFailure = R"({"error":"llama-server: error loading model"})";

// Gives the exact compact text, so a refusal can be compared as a whole body, order of members
// included.
std::string error_body(const char* code, const std::string& message) {
  return json::write_compact(Json{{"error", {{"code", code}, {"message", message}}}});
}

// The "data:" payloads of an event stream, in order.
std::vector<std::string> data_lines(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    // Stopping at either CR or LF gives the same payloads for both kinds of line end. Without a
    // line end the rest of the body is taken, and the search from npos ends the loop.
    std::size_t end = body.find_first_of("\r\n", at);
    out.push_back(body.substr(at + 6, end - at - 6));
    // Going on from the line's end means that a "data: " inside a payload is not taken for a new
    // line.
    at = end;
  }
  return out;
}

// The tests post as an app would and then look inside the engine: its usage book, its GPU leases,
// its events and its job count. What the runtime was sent comes from the fake's record.
class V1LocalTest : public ::testing::Test {
 protected:
  // Stops the runtime through the engine's own state, because in some tests the engine and not the
  // fixture started it. It has to run while the engine still exists.
  void TearDown() override { ollama::stop_runtime(*engine.state().runtime); }

  // The fake as the runtime program, with these models, started.
  void run_with(Json scenario) {
    // A scenario that names its own models keeps them. The default size of kOther is what the load
    // estimate in the session test is worked out from.
    if (!scenario.contains("models"))
      scenario["models"] =
          Json::array({{{"name", kActive}, {"size", 1000}}, {{"name", kOther}, {"size", 3000000000ull}}});
    fake.write_scenario(scenario);
    ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
    ASSERT_TRUE(fake.start());
  }
  // Settings are stored under the model's name, so they are used only together with a model.
  void set_active(std::optional<std::string> model, std::optional<active_model::ModelSettings> settings = {}) {
    active_model::Change change(*engine.state().models);
    change.record().active = model;
    if (model && settings) change.record().settings[*model] = *settings;
    change.commit();
  }
  HttpReply post(const std::string& path, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& as = {}) {
    headers.emplace_back("Content-Type", "application/json");
    // An empty "as" sends the request as the "quodex" client.
    return engine.call(
        RequestSpec{"POST", "/v1/" + path, as.empty() ? app : as, std::move(headers), std::move(body), {}});
  }
  // Read from the book itself and not through a route, so looking at it makes no request that
  // could change the counts.
  Json rows() { return usage::view(*engine.state().usage)["rows"]; }
  // What the runtime got on one path, bodies parsed.
  std::vector<Json> sent(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : fake.requests(path)) out.push_back(json_of(r.body));
    return out;
  }

  TestEngine engine;
  std::string app = engine.add_client("quodex");
  FakeRuntime fake{engine.home()};
  ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, fake.scenario_path().string()};
};

// Most requests here break more than one rule, and the error that comes back shows which rule is
// checked first. The order is path, model choice, effort, the picked endpoint, the runtime, and
// last whether a model is active.
TEST_F(V1LocalTest, IntakeRefusesInOrder) {
  const std::string unknown_effort = "Unknown effort: HIGH. Use off, low, medium, high, xhigh or max.";
  // The path must match exactly, so a trailing slash or an encoded one is unknown. "Local:foo"
  // fails on its capital letter before "HIGH" is looked at, while "  default  " is trimmed and
  // accepted, which leaves the effort as the error. A blank model header counts as none.
  const struct {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"models", {}, 404, error_body("not_found", "Unknown inference endpoint.")},
      {"chat/completions/", {}, 404, error_body("not_found", "Unknown inference endpoint.")},
      {"chat%2Fcompletions", {}, 404, error_body("not_found", "Unknown inference endpoint.")},
      {"chat/completions",
       {{"x-engine-model", "Local:foo"}, {"x-engine-effort", "HIGH"}},
       400,
       error_body("invalid_model_choice",
                  "Unknown model choice. Use local:<model>, custom:<id>, tessivar:<id> or default.")},
      {"completions",
       {{"x-engine-model", "  default  "}, {"x-engine-effort", "HIGH"}},
       400,
       error_body("invalid_effort", unknown_effort)},
      {"chat/completions",
       {{"x-engine-model", "custom:gone"}},
       409,
       error_body("model_unavailable", "The endpoint model picked for this session was removed. Pick another model.")},
      // Nothing active and no runtime: the runtime is named first.
      {"chat/completions",
       {{"x-engine-model", "   "}, {"x-engine-effort", " high "}},
       409,
       error_body("runtime_not_installed", "Install the local runtime first.")},
      // Embeddings never read the model and effort headers.
      {"embeddings",
       {{"x-engine-model", "Local:foo"}, {"x-engine-effort", "HIGH"}},
       409,
       error_body("runtime_not_installed", "Install the local runtime first.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = post(c.path, kChatBody, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }

  // A saved endpoint that the account has not approved.
  {
    active_model::Change change(*engine.state().models);
    // The same kind of header gave 409 above for an id that is not saved. With the id saved, the
    // refusal moves on to the missing approval.
    change.record().customs.push_back(
        active_model::CustomEndpoint{.id = "abc", .base_url = "https://api.example.org/v1", .model = "m"});
    change.commit();
  }
  auto not_approved = post("chat/completions", kChatBody, {{"x-engine-model", "custom:abc"}});
  EXPECT_EQ(not_approved.status, 403);
  EXPECT_EQ(not_approved.body,
            error_body("custom_endpoint_not_approved",
                       "This custom endpoint is not approved for this account. Request it in Tessivar Hub > "
                       "Settings > Models > Your API, or switch to a model on this computer."));

  // Installed, but it cannot start; then running with nothing active.
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  // The test does not start the fake here, so the request makes the engine try, and the process
  // exits at once. No model is active either, yet the runtime's failure is reported first.
  fake.write_scenario({{"exit_at_start", 3}});
  auto unavailable = post("chat/completions", kChatBody);
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(json_of(unavailable.body)["error"]["code"], "runtime_unavailable");
  EXPECT_EQ(json_of(unavailable.body)["error"]["message"],
            "The local runtime stopped right after starting. See ~/.tessivar/engine/logs/ollama.log.");
  // With an empty scenario the engine's next attempt to start succeeds, and just the missing model
  // is left to refuse.
  fake.write_scenario({});
  auto none = post("chat/completions", kChatBody);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, error_body("no_active_model", "Pick a model in Tessivar Hub > Settings > Models first."));
  // None of the refusals above may have reached the runtime.
  EXPECT_TRUE(fake.requests("/v1/chat/completions").empty());
}

TEST_F(V1LocalTest, TagsAreTrimmedCutOrAbsent) {
  run_with({});
  set_active(kActive);
  // A second client is needed because the "x-engine-app" header works for "shellet" and is ignored
  // for "quodex".
  std::string shellet = engine.add_client("shellet");
  auto sub = runtime::subscribe(engine.state().events);
  const std::string long_run(200, 'r');
  // Each tag is judged alone: a run that is not ASCII becomes null while the label beside it is
  // kept. The app header must match exactly, so "Shellet-plus" falls back to the client's own
  // name.
  const struct {
    const char* name;
    std::string secret;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* app;
    Json run;
    Json label;
  } cases[] = {
      {"cut to 120",
       app,
       {{"x-engine-run", long_run}, {"x-engine-label", "  Draft  "}},
       "quodex",
       std::string(120, 'r'),
       "Draft"},
      {"blank", app, {{"x-engine-run", "   "}, {"x-engine-label", "\t"}}, "quodex", nullptr, nullptr},
      {"not ASCII", app, {{"x-engine-run", "caf\xc3\xa9"}, {"x-engine-label", "ok"}}, "quodex", nullptr, "ok"},
      {"shellet-plus", shellet, {{"x-engine-app", "shellet-plus"}}, "shellet-plus", nullptr, nullptr},
      {"not for others", app, {{"x-engine-app", "shellet-plus"}}, "quodex", nullptr, nullptr},
      {"exactly", shellet, {{"x-engine-app", "Shellet-plus"}}, "shellet", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post("chat/completions", kChatBody, c.headers, c.secret);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto booked = events_of(sub, "usage.request");
    // Exactly one booking per request, already published when the reply is back. The next case
    // starts with none left over.
    ASSERT_EQ(booked.size(), 1u);
    EXPECT_EQ(booked[0]["app"], c.app);
    EXPECT_EQ(booked[0]["run"], c.run);
    EXPECT_EQ(booked[0]["label"], c.label);
  }
  // The label never names the app in the book.
  EXPECT_TRUE(usage::view(*engine.state().usage)["names"].empty());
}

// Embeddings skip the body rewriting, the model and effort headers and the usage book, but they
// still need a catalog model and still take a GPU lease.
TEST_F(V1LocalTest, EmbeddingsGoAsSentWithALeaseAndNoBooking) {
  run_with({});
  // The double space and the order of members would be lost if the engine parsed and wrote the
  // body again, so the comparison below shows it was passed on byte for byte.
  const std::string body = R"({"input":"hello",  "model":"qwen3.5:0.8b"})";
  // Both headers would be refused on a chat request.
  auto reply = post("embeddings", body, {{"x-engine-model", "Local:foo"}, {"x-engine-effort", "HIGH"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json_of(reply.body)["data"][0]["embedding"].size(), 3u);
  auto got = fake.requests("/v1/embeddings");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, body);
  EXPECT_TRUE(rows().empty());
  auto recent = gpu::snapshot(engine.state().gpu).recent;
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].label, "embeddings");

  // A missing model, one outside the catalog and a body that does not parse all get the same
  // refusal, since none of them names a catalog model.
  for (std::string refused : {R"({"input":"x"})", R"({"model":"other:1b"})", "not json"}) {
    auto r = post("embeddings", refused);
    EXPECT_EQ(r.status, 403) << refused;
    EXPECT_EQ(r.body, error_body("not_in_catalog", "Only models from the Tessivar catalog can be used."));
  }
  EXPECT_EQ(gpu::snapshot(engine.state().gpu).recent.size(), 1u) << "a refusal takes no lease";
}

// The runtime must see its own model name, one effort member, and a request for usage on streams,
// whatever form the app used.
TEST_F(V1LocalTest, TheRuntimeGetsTheRewrittenBody) {
  run_with({});
  set_active(kActive);
  // In the first case "enable_thinking" false wins over the header's "high" and gives "none", and
  // the template member is removed. In the second "max" is lowered to "high". Without any effort
  // the third gets "none", and as it does not stream, no "stream_options" is added.
  const struct {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Json sent;
  } cases[] = {
      {R"({"model":"x","messages":[],"chat_template_kwargs":{"enable_thinking":false},"stream":true})",
       {{"x-engine-effort", "high"}},
       Json::parse(R"({"messages":[],"model":"tessivar/active","reasoning_effort":"none","stream":true,
                       "stream_options":{"include_usage":true}})")},
      {R"({"model":"x","prompt":"p","stream_options":{"include_usage":true},"stream":true})",
       {{"x-engine-effort", "max"}},
       Json::parse(R"({"model":"tessivar/active","prompt":"p","reasoning_effort":"high","stream":true,
                       "stream_options":{"include_usage":true}})")},
      {R"({"model":"x","messages":[]})",
       {},
       Json::parse(R"({"messages":[],"model":"tessivar/active","reasoning_effort":"none"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case must find exactly one request on the fake.
    fake.clear_requests();
    auto reply = post("chat/completions", c.body, c.headers);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto got = sent("/v1/chat/completions");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.sent);
  }
  // A completion goes to the runtime's completions path, rewritten alike.
  fake.clear_requests();
  auto completion = post("completions", R"({"model":"x","prompt":"p"})", {{"x-engine-effort", "low"}});
  ASSERT_EQ(completion.status, 200) << completion.body;
  EXPECT_EQ(json_of(completion.body)["choices"][0]["text"], "Hello there");
  auto got = sent("/v1/completions");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json::parse(R"({"model":"tessivar/active","prompt":"p","reasoning_effort":"low"})"));
  // Three chat requests and one completion, booked together in one row.
  EXPECT_EQ(rows()[0]["requests"], 4);

  auto not_json = post("completions", "{nope");
  // Here a body that does not parse is a 400, while embeddings answer it with a 403.
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.body, error_body("invalid_request", "The body must be JSON."));
}

// The engine asks the runtime for a usage chunk in order to count tokens. The app gets that chunk
// only if it asked for it itself.
TEST_F(V1LocalTest, StreamsAreMeteredAndTheAddedUsageChunkStripped) {
  // The last case sends CRLF and unsplit writes, so finding the usage chunk cannot depend on LF
  // line ends or on how the bytes arrive.
  const struct {
    const char* name;
    Json openai;
    std::string body;
    bool usage_in_stream;
  } cases[] = {
      {"engine asked", {{"pieces", {"a", "b", "c"}}}, kStreamBody, false},
      {"app asked",
       {{"pieces", {"a", "b", "c"}}},
       R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})",
       true},
      {"CRLF, whole writes", {{"pieces", {"a", "b", "c"}}, {"crlf", true}, {"split", false}}, kStreamBody, false},
  };
  run_with({});
  set_active(kActive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.write_scenario({{"models", Json::array({{{"name", kActive}, {"size", 1000}}})}, {"openai", c.openai}});
    // The book has no row before the first case, and indexing an empty list would give no number
    // to read.
    auto before = rows().empty() ? 0 : rows()[0]["requests"].get<int>();
    auto reply = post("chat/completions", c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    auto lines = data_lines(reply.body);
    // Three pieces give four chunks and "[DONE]", five lines in all. With the usage chunk there
    // are six.
    ASSERT_EQ(lines.size(), c.usage_in_stream ? 6u : 5u) << reply.body;
    EXPECT_EQ(lines.back(), "[DONE]");
    // Index 4 is the usage chunk when the app asked for it, and "[DONE]" otherwise.
    EXPECT_EQ(lines[4].find("\"usage\"") != std::string::npos, c.usage_in_stream);
    Json r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["requests"], before + 1);
    // Zero means the counts came from the runtime's usage chunk, even where the app did not see
    // one.
    EXPECT_EQ(r[0]["estimated"], 0);
    EXPECT_EQ(r[0]["model"], kActive);
  }
  // Totals over all three streams, an average of 12 in and 3 out. A stream whose usage was missed
  // would leave them short.
  EXPECT_EQ(rows()[0]["input"], 36);
  EXPECT_EQ(rows()[0]["output"], 9);
}

// A model picked by header runs under its own engine-made name beside the active one. Requests
// that need it at the same time must share a single creation.
TEST_F(V1LocalTest, ASessionModelIsCreatedOnceAndItsLoadEstimated) {
  // The creation is slow, so the second request arrives while it runs.
  run_with({{"replies", {{{"path", "/api/create"}, {"delay_ms", 300}}}}});
  set_active(kActive);
  auto sub = runtime::subscribe(engine.state().events);
  auto ask = [&] { return post("chat/completions", kChatBody, {{"x-engine-model", std::string("local:") + kOther}}); };
  // The async policy forces a thread for each request. A deferred one would run at get(), one
  // after the other, and the two would not overlap.
  auto first = std::async(std::launch::async, ask);
  auto second = std::async(std::launch::async, ask);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  auto created = sent("/api/create");
  // Both requests succeeded on one creation, so the later one waited for it and did not start
  // another.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], Json::parse(R"({"from":"qwen3.5:2b-q4_K_M","model":"tessivar/s-qwen3.5-2b-q4_k_m",
                                        "parameters":{"num_ctx":32768},"stream":false})"));
  for (const Json& body : sent("/v1/chat/completions")) EXPECT_EQ(body["model"], kOtherSession);
  // 3 000 000 000 bytes / 1 500 000 + 2000 ms, shown while it loads.
  bool estimated = false;
  // The estimate shows only while the model loads, so all GPU statuses since the start are
  // searched and one match is enough. Entries that are not loading have no such object and are
  // passed over.
  for (const Json& status : events_of(sub, "gpu"))
    for (const Json& entry : json::member_or_null(status, "active")) {
      const Json& loading = json::member_or_null(entry, "loading");
      if (loading.is_object() && json::member_or_null(loading, "estimateMs") == 4000) estimated = true;
    }
  EXPECT_TRUE(estimated);
}

TEST_F(V1LocalTest, LoadFailuresRecoverTwiceAtMost) {
  // Three failures cover the first try and one retry for each of the two recoveries.
  const Json three_failures = {
      {"replies", {{{"path", "/v1/chat/completions"}, {"times", 3}, {"status", 500}, {"body", kLoadFailure}}}}};
  // Both recoveries apply: a draft model in use and a window over the fit.
  run_with(three_failures);
  active_model::ModelState& models = *engine.state().models;
  // At 262144 tokens the cache takes 26 214 400 000 bytes, and with the weights that is more than
  // the 25 769 803 776 of the GPU set below. At 131072 the two come to 14 107 200 000, which fits.
  models.set_info(kActive, active_model::Info{.max_context = 262144,
                                              .layout = active_model::KvLayout{.full_per_token = 100000},
                                              .weights = 1000000000});
  models.set_runtime_memory(active_model::GpuMemory{"Test GPU", 25769803776ull, 0});
  set_active(kActive, active_model::ModelSettings{.context_length = 262144, .over_limit = true});
  auto sub = runtime::subscribe(engine.state().events);
  auto reply = post("chat/completions", kStreamBody);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8") << "the third answer as it came";
  EXPECT_EQ(reply.body, kLoadFailure);
  // The first try and two retries. After that the failure is passed on.
  EXPECT_EQ(fake.requests("/v1/chat/completions").size(), 3u);
  // Two recoveries changed the settings, but listeners are told once.
  EXPECT_EQ(events_of(sub, "llm.changed").size(), 1u);
  // Both recoveries are saved and outlast the request. The old window is kept in "reverted_from",
  // so the change can be shown or traced later.
  active_model::ModelSettings after = models.read([](const active_model::Saved& s) { return s.settings.at(kActive); });
  EXPECT_TRUE(after.no_draft);
  EXPECT_EQ(after.context_length, 131072u);
  EXPECT_EQ(after.reverted_from, 262144u);
  std::string log = slurp(paths::logs_dir() / "engine.log");
  EXPECT_NE(log.find("retrying without it"), std::string::npos);
  EXPECT_NE(log.find("back to the safe window"), std::string::npos);
  EXPECT_TRUE(rows().empty()) << "a failed answer books nothing";

  // Neither applies now: the first error goes back whole, as JSON.
  fake.write_scenario(three_failures);
  fake.clear_requests();
  // The settings saved above leave nothing to recover from: the draft is off and the window fits.
  // So a single request is sent.
  auto whole = post("chat/completions", kStreamBody);
  EXPECT_EQ(whole.status, 500);
  // There is no charset here, unlike the third answer above, which was relayed with the runtime's
  // own header.
  EXPECT_EQ(whole.header("content-type"), "application/json");
  EXPECT_EQ(whole.body, kLoadFailure);
  EXPECT_EQ(fake.requests("/v1/chat/completions").size(), 1u);

  // A session model is never retried.
  fake.write_scenario(three_failures);
  fake.clear_requests();
  // The recoveries belong to the active model's settings. A session model's failure goes straight
  // back after one request.
  auto session = post("chat/completions", kChatBody, {{"x-engine-model", std::string("local:") + kOther}});
  EXPECT_EQ(session.status, 500);
  EXPECT_EQ(session.header("content-type"), "application/json");
  EXPECT_EQ(fake.requests("/v1/chat/completions").size(), 1u);
}

// Leaving early must have the same end as a finished answer: one booking, the lease given back and
// no job left counting.
TEST_F(V1LocalTest, AnAppThatLeavesHalfWayIsBookedOnceAndFreesTheLease) {
  // Six pieces at 150 ms each leave most of the stream unsent when the app goes away after the
  // first.
  run_with({{"openai", {{"pieces", {"a", "b", "c", "d", "e", "f"}}, {"delay_ms", 150}}}});
  set_active(kActive);
  {
    // The connection lives in this block, and leaving the block closes it in the middle of the
    // stream.
    Connection c(engine.port());
    c.send(render(
        RequestSpec{"POST", "/v1/chat/completions", app, {{"Content-Type", "application/json"}}, kStreamBody, {}},
        engine.port()));
    std::string got = c.read_until("\"content\":\"a\"", 5s);
    ASSERT_NE(got.find("\"content\":\"a\""), std::string::npos) << got;
  }
  Json r;
  // The engine notices the closed connection in its own time, so the test polls for up to three
  // seconds instead of looking once.
  for (int i = 0; i < 100 && (r = rows()).empty(); ++i) std::this_thread::sleep_for(30ms);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["requests"], 1);
  // The stream was cut before the runtime's usage arrived, so the tokens are an estimate.
  EXPECT_EQ(r[0]["estimated"], 1);
  for (int i = 0; i < 100 && gpu::snapshot(engine.state().gpu).recent.empty(); ++i) std::this_thread::sleep_for(30ms);
  auto recent = gpu::snapshot(engine.state().gpu).recent;
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].label, "chat");
  EXPECT_TRUE(gpu::snapshot(engine.state().gpu).active.empty());
  // A job still counted would make the runtime look busy. It may end a little after the booking,
  // hence the wait of up to a second.
  for (int i = 0; i < 100 && engine.state().lifecycle->jobs() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine.state().lifecycle->jobs(), 0u);
  // Gives a second booking time to appear, since the first check could have been too early to see
  // it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rows()[0]["requests"], 1) << "booked once";
}

// The app must be able to tell a broken answer from a complete one, so the engine may not round
// off a stream that the runtime broke.
TEST_F(V1LocalTest, ABrokenStreamReachesTheAppBrokenAndACleanOneKeepsTheConnection) {
  run_with({{"openai", {{"drop_after", 2}}}});
  set_active(kActive);
  auto request =
      render(RequestSpec{"POST", "/v1/chat/completions", app, {{"Content-Type", "application/json"}}, kStreamBody, {}},
             engine.port());
  Connection broken(engine.port());
  broken.send(request);
  EXPECT_TRUE(broken.closed_within(5s));
  std::string seen = broken.take_buffered();
  // The second piece did arrive: what came before the break is passed on and not held back.
  EXPECT_NE(seen.find("\"content\":\" there\""), std::string::npos) << seen;
  // In chunked transfer the zero-length chunk marks a complete body. Without it the app's HTTP
  // client knows that the answer was cut.
  EXPECT_EQ(seen.find("\r\n0\r\n\r\n"), std::string::npos) << "no last chunk";
  Json r = rows();
  ASSERT_EQ(r.size(), 1u);
  // The break came before any usage chunk, so the request is booked with an estimate and not lost.
  EXPECT_EQ(r[0]["estimated"], 1);

  // Two streams, one after the other, on one connection.
  fake.write_scenario({{"models", Json::array({{{"name", kActive}, {"size", 1000}}})}});
  Connection kept(engine.port());
  // The second round can work only if the first stream ended with its last chunk and left the
  // connection open and in step.
  for (int i = 0; i < 2; ++i) {
    kept.send(request);
    auto reply = kept.read_reply();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(data_lines(reply->body).back(), "[DONE]");
  }
}

}  // namespace
}  // namespace tessivar::testing
