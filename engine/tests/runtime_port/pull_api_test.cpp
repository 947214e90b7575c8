// Model pulls against the fake runtime on the runtime's own port: the
// refusals in their order, a pull end to end, each failure's event and the
// order of its ending, pause and resume, and a delete during a pull.
#include "pull_api/pull_api.hpp"

#include "analytics/state.hpp"
#include "api/app_state.hpp"
#include "doubles/fake_runtime.hpp"
#include "json/members.hpp"
#include "json/value.hpp"
#include "net/guard.hpp"
#include "net/http_client.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "support/json_text.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::testing {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A text member of an event's data, "" when absent: events of other kinds
// carry other members, and a const lookup of a missing key is undefined.
std::string data_text(const Json& event, const char* key) {
  // The event here is the {kind, data} pair built by drain(), not the bare data. A "model.deleted"
  // event has no status and so yields "", which lets the delete test tell it from progress.
  const std::string* text = json::string_member(json::member_or_null(event, "data"), key);
  return text != nullptr ? *text : std::string();
}

constexpr const char* kPulledModel = "qwen3.5:0.8b";  // in the built-in catalog

// `n` layer lines of one digest, each `delay_ms` apart: a pull slow enough
// to pause or delete.
Json slow_pull(int n, int delay_ms) {
  // "completed" runs from 0 to n - 1 and stays below the total of 1000 for the sizes used here, so
  // only the closing "success" line finishes the pull. slow_pull(100, 30) gives 101 lines and
  // lasts about three seconds. That last line needs its line feed: without one the pull counts as
  // ended too early.
  Json lines = Json::array();
  for (int i = 0; i < n; ++i)
    lines.push_back(json::write_compact({{"status", "pulling a"}, {"digest", "a"}, {"total", 1000}, {"completed", i}}) +
                    "\n");
  lines.push_back("{\"status\":\"success\"}\n");
  return {{"lines", lines}, {"delay_ms", delay_ms}};
}

// The tests watch a pull from three sides: the events collected in `seen`, the table of running
// pulls in the status reply, and the pending analytics. The subscription is made with the fixture,
// before any pull can publish. It depends on the engine, so it must stay declared after it.
class PullTest : public ::testing::Test {
 protected:
  // Static because it runs in the initializer of `engine`, while the fixture is still being built.
  static TestEngineOptions options() {
    TestEngineOptions o;
    o.runtime_timing = ollama::StartTiming{std::chrono::milliseconds(50), 40, 10};
    return o;
  }
  // Consent has to be on before a pull starts, or downloads() would have no events to compare.
  void SetUp() override { analytics::set_consent(*engine.state().analytics, true, "settings"); }
  void TearDown() override {
    // The host policy belongs to the process and not to this engine, so a refusal left set by one
    // test would reach the next one.
    net_guard::set_host_policy(nullptr);
    ollama::stop_runtime(*engine.state().runtime);
  }
  // The JSON writer escapes what may not stand raw in a string, so a tab arrives as part of the
  // name and is judged by the name check, not as broken JSON.
  HttpReply pull(const std::string& name) {
    return engine.call(RequestSpec{"POST",
                                   "/engine/v1/models/pull",
                                   secret,
                                   {{"Content-Type", "application/json"}},
                                   json::write_compact({{"name", name}}),
                                   {}});
  }
  HttpReply call(const std::string& method, const std::string& target) {
    return engine.call(RequestSpec{method, target, secret, {}, {}, {}});
  }
  Json pulls_now() { return json_of(engine.get("/engine/v1/status", secret).body)["pulls"]; }
  // "model.pull" and "model.deleted" events seen so far, appended to `seen`.
  void drain() {
    // Takes what is waiting and returns without blocking. A test that asserts silence must
    // therefore sleep first, then drain, then look at `seen`.
    while (auto next = sub.try_read())
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next))
        if (e->kind == "model.pull" || e->kind == "model.deleted")
          seen.push_back(Json{{"kind", e->kind}, {"data", e->data}});
  }
  // Waits until an event satisfies `done`; false after the limit.
  bool wait_for(const std::function<bool(const Json&)>& done, std::chrono::milliseconds limit = 10s) {
    // Checking starts at the front of `seen`, so an event collected before this call also
    // satisfies the wait; clear the list first when an earlier match would mislead. `checked`
    // lives across the rounds, so each event is tested once. A round drains everything before it
    // checks, so seen.back() can be newer than the event that matched.
    auto end = std::chrono::steady_clock::now() + limit;
    for (std::size_t checked = 0; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
      drain();
      for (; checked < seen.size(); ++checked)
        if (done(seen[checked])) return true;
    }
    return false;
  }
  static std::function<bool(const Json&)> status_is(const std::string& name, const std::string& status) {
    // Captures copies, since the returned function outlives the two reference parameters.
    return [=](const Json& e) { return data_text(e, "name") == name && data_text(e, "status") == status; };
  }
  // The analytics events of model downloads, as {event, model, outcome?}.
  Json downloads() {
    Json out = Json::array();
    for (const auto& e : analytics::pending_events(*engine.state().analytics)) {
      std::string name = e["event"];
      if (!name.starts_with("model_download")) continue;
      Json item = {{"event", name}, {"model", e["properties"]["model"]}};
      // "outcome" is copied only when present, so a started event compares equal to an expected
      // object without that member.
      if (e["properties"].contains("outcome")) item["outcome"] = e["properties"]["outcome"];
      out.push_back(std::move(item));
    }
    return out;
  }
  // Asks the runtime directly, past the engine, on an io_context of its own. If the client cannot
  // be built or the request fails the result is null, and a caller's check on the number of models
  // then sees 0.
  Json tags() {
    net::HttpRequest request;
    request.url = ollama::base_url() + "/api/tags";
    boost::asio::io_context io;
    auto client = net::ClientBuilder().build(io.get_executor());
    if (!client) return Json();
    auto reply = run_coro(io, client->send(std::move(request)));
    return reply && *reply ? json_of((*reply)->body) : Json();
  }

  TestEngine engine{options()};
  std::string secret = engine.add_client("hub");
  FakeRuntime fake{engine.home()};
  ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, fake.scenario_path().string()};
  runtime::EventSubscription sub = runtime::subscribe(engine.state().events);
  std::vector<Json> seen;
};

TEST_F(PullTest, RefusalsComeInTheirOrder) {
  const std::string long200 = std::string(200, 'a');
  const struct {
    const char* name;
    std::string model;
    int status;
    std::string body;
  } uninstalled[] = {
      {"whitespace only", " \t\u3000", 400, R"({"error":{"code":"invalid_model","message":"Invalid model name."}})"},
      {"a tab inside", "qwen3.5:\t0.8b", 400, R"({"error":{"code":"invalid_model","message":"Invalid model name."}})"},
      {"a space inside", "qwen3.5: 0.8b", 400, R"({"error":{"code":"invalid_model","message":"Invalid model name."}})"},
      {"a control character", "qwen3.5:0.8b\x7f", 400,
       R"({"error":{"code":"invalid_model","message":"Invalid model name."}})"},
      {"a C1 control character",
       "qwen3.5:\xc2\x80"
       "0.8b",
       400, R"({"error":{"code":"invalid_model","message":"Invalid model name."}})"},
      {"201 bytes", long200 + "a", 400, R"({"error":{"code":"invalid_model","message":"Invalid model name."}})"},
      {"200 bytes pass the length check", long200, 403,
       R"({"error":{"code":"not_in_catalog","message":"Only models from the Tessivar catalog can be downloaded."}})"},
      {"outside the catalog without a runtime", "other:1b", 403,
       R"({"error":{"code":"not_in_catalog","message":"Only models from the Tessivar catalog can be downloaded."}})"},
      {"in the catalog without a runtime", kPulledModel, 409,
       R"({"error":{"code":"runtime_not_installed","message":"Install the local runtime first."}})"},
  };
  for (const auto& c : uninstalled) {
    SCOPED_TRACE(c.name);
    auto reply = pull(c.model);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // A refused request leaves no trace in the analytics: the started event belongs to accepted
  // pulls only.
  EXPECT_EQ(downloads(), Json::array());

  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  fake.write_scenario(
      {{"pulls", {{kPulledModel, slow_pull(40, 50)}, {std::string(kPulledModel) + ":latest", slow_pull(40, 50)}}}});
  ASSERT_TRUE(fake.start());
  auto first = pull(std::string("  ") + kPulledModel + "\n");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, R"({"name":"qwen3.5:0.8b"})");  // trimmed
  auto again = pull(kPulledModel);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":{"code":"already_pulling","message":"This model is already downloading."}})");
  // ":latest" added is another pull, under the name as written.
  auto latest = pull(std::string(kPulledModel) + ":latest");
  EXPECT_EQ(latest.status, 202);
  EXPECT_EQ(latest.body, R"({"name":"qwen3.5:0.8b:latest"})");
  EXPECT_EQ(pulls_now(), Json::array({kPulledModel, std::string(kPulledModel) + ":latest"}));
  // Three requests but two events: the one refused with "already_pulling" is not recorded as a
  // start.
  EXPECT_EQ(downloads(), (Json::array({{{"event", "model_download_started"}, {"model", kPulledModel}},
                                       {{"event", "model_download_started"}, {"model", "qwen3.5:0.8b:latest"}}})));
}

TEST_F(PullTest, PullsEndToEnd) {
  // No scenario is written, so the fake plays its default pull; the 200 expected at the end is
  // that script's size.
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  ASSERT_TRUE(fake.start());
  ASSERT_EQ(pull(kPulledModel).status, 202);
  ASSERT_TRUE(wait_for(status_is(kPulledModel, "success")));
  // The first line went out at once; the last shows the whole download.
  ASSERT_GE(seen.size(), 2u);
  // Both sizes are null rather than absent or 0, because no layer has reported a size yet.
  EXPECT_EQ(seen.front()["data"],
            (Json{{"completed", nullptr}, {"name", kPulledModel}, {"status", "pulling manifest"}, {"total", nullptr}}));
  EXPECT_EQ(seen.back()["data"],
            (Json{{"completed", 200}, {"name", kPulledModel}, {"status", "success"}, {"total", 200}}));
  // Lines of about 20 ms each: the spacing let only some through.
  EXPECT_LT(seen.size(), 8u);
  EXPECT_EQ(pulls_now(), Json::array());
  EXPECT_EQ(downloads(),
            (Json::array({{{"event", "model_download_started"}, {"model", kPulledModel}},
                          {{"event", "model_download_finished"}, {"model", kPulledModel}, {"outcome", "done"}}})));
  auto sent = fake.requests("/api/pull");
  ASSERT_EQ(sent.size(), 1u);
  // The engine is asked with "name" but asks the runtime with "model", and sets "stream" itself.
  EXPECT_EQ(json_of(sent[0].body), (Json{{"model", kPulledModel}, {"stream", true}}));
  // Read from the runtime and not from the engine's table, so it shows that the model has really
  // arrived there.
  Json listed = tags();
  ASSERT_EQ(listed["models"].size(), 1u) << listed;
  EXPECT_EQ(listed["models"][0]["name"], kPulledModel);
  // Ended and gone from the table: the same name starts again.
  EXPECT_EQ(pull(kPulledModel).status, 202);
}

TEST_F(PullTest, EachFailureEndsWithItsEventThenAnalyticsThenRemoval) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  // Answers the pull request itself with a fixed status and body. A JSON "error" text is passed to
  // the user; a body that is not JSON is replaced by the general message.
  auto pull_rule = [](int status, std::string body) {
    return Json{{"replies", {{{"path", "/api/pull"}, {"status", status}, {"body", std::move(body)}}}}};
  };
  auto lines = [](Json texts) {
    return Json{{"pulls", {{kPulledModel, {{"lines", std::move(texts)}, {"delay_ms", 1}}}}}};
  };
  // In the last row the test does not start the fake, so the pull has to start the runtime itself
  // and fails when it exits. The first row has a "success" line after its error: here an error
  // line ends the pull, while the passthrough's relay reads on.
  const struct {
    const char* name;
    Json scenario;
    bool start_fake;
    bool refuse_registry;
    std::string error;
  } cases[] = {
      {"an error line",
       lines({"{\"status\":\"pulling manifest\"}\n", "{\"error\":\"pull model manifest: file does not exist\"}\n",
              "{\"status\":\"success\"}\n"}),
       true, false, "pull model manifest: file does not exist"},
      {"500 with a JSON error", pull_rule(500, R"({"error":"no space left on device"})"), true, false,
       "no space left on device"},
      {"500 without JSON", pull_rule(500, "Internal Server Error"), true, false, "The download failed."},
      {"ends without success, the last line without a feed",
       lines({"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"success\"}"}), true, false,
       "The download ended before it finished."},
      {"the guard refuses the registry", Json::object(), true, true,
       "This app does not connect to registry.ollama.ai. The connection was blocked."},
      {"the runtime cannot start", {{"exit_at_start", 3}}, false, false, std::string(ollama::kStoppedMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever the previous row left running is stopped before the new scenario is written, so a
    // start by the test or by the engine comes after the file is in place.
    ollama::stop_runtime(*engine.state().runtime);
    fake.stop();
    fake.write_scenario(c.scenario);
    if (c.start_fake) ASSERT_TRUE(fake.start());
    // The policy returns true for a host that may be reached. Only the registry is refused, so the
    // engine can still talk to the local runtime and the refusal is about the download alone.
    net_guard::set_host_policy(c.refuse_registry ? std::make_shared<net_guard::HostPolicy>(
                                                       [](const std::string& h) { return h != "registry.ollama.ai"; })
                                                 : nullptr);
    // Without this, wait_for would match the "error" of the previous row at once.
    seen.clear();
    // Withdrawing consent drops the pending events and granting it again starts an empty list, so
    // each row sees exactly its own started and finished pair.
    analytics::set_consent(*engine.state().analytics, false, "settings");
    analytics::set_consent(*engine.state().analytics, true, "settings");
    ASSERT_EQ(pull(kPulledModel).status, 202);
    ASSERT_TRUE(wait_for(status_is(kPulledModel, "error")));
    EXPECT_EQ(seen.back()["data"], (Json{{"error", c.error}, {"name", kPulledModel}, {"status", "error"}}));
    // The event goes out while the entry is still held: by the time the
    // table shows it gone, the analytics record is there.
    EXPECT_EQ(pulls_now(), Json::array());
    EXPECT_EQ(downloads(),
              (Json::array({{{"event", "model_download_started"}, {"model", kPulledModel}},
                            {{"event", "model_download_finished"}, {"model", kPulledModel}, {"outcome", "error"}}})));
  }
}

TEST_F(PullTest, PauseStopsThePullAndAPullResumesIt) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  // About three seconds of lines, long enough for the pause to arrive in the middle. Pausing
  // before the pull starts must be refused, as the name is not in the table yet.
  fake.write_scenario({{"pulls", {{kPulledModel, slow_pull(100, 30)}}}});
  ASSERT_TRUE(fake.start());
  EXPECT_EQ(call("POST", "/engine/v1/models/qwen3.5:0.8b/pause").body,
            R"({"error":{"code":"not_pulling","message":"This model is not downloading."}})");
  ASSERT_EQ(pull(kPulledModel).status, 202);
  // Waits for a layer line, so the pause hits a transfer in progress and not a pull that is still
  // being set up.
  ASSERT_TRUE(wait_for([](const Json& e) { return data_text(e, "status") == "pulling a"; }));
  // The pull counts as a job: the engine does not stop for idleness meanwhile.
  EXPECT_EQ(json_of(engine.get("/engine/v1/status", secret).body)["jobs"], 1);
  auto paused = call("POST", "/engine/v1/models/qwen3.5:0.8b/pause");
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(paused.body, R"({"paused":true})");
  ASSERT_TRUE(wait_for(status_is(kPulledModel, "paused")));
  EXPECT_EQ(seen.back()["data"], (Json{{"name", kPulledModel}, {"status", "paused"}}));
  // Nothing follows the pause.
  std::size_t count = seen.size();
  // At 30 ms a line, about twenty more lines would have come in this time, so a pull that was
  // still being read would have shown itself.
  std::this_thread::sleep_for(600ms);
  drain();
  EXPECT_EQ(seen.size(), count);
  EXPECT_EQ(pulls_now(), Json::array());
  EXPECT_EQ(json_of(engine.get("/engine/v1/status", secret).body)["jobs"], 0);
  // The entry is gone, so a second pause is answered like one for a name that was never pulled.
  EXPECT_EQ(call("POST", "/engine/v1/models/qwen3.5:0.8b/pause").status, 404);
  EXPECT_EQ(downloads(),
            (Json::array({{{"event", "model_download_started"}, {"model", kPulledModel}},
                          {{"event", "model_download_finished"}, {"model", kPulledModel}, {"outcome", "paused"}}})));
  // A pull of the same name starts over and runs to its end.
  fake.write_scenario({{"pulls", {{kPulledModel, slow_pull(3, 5)}}}});
  ASSERT_EQ(pull(kPulledModel).status, 202);
  // `seen` need not be cleared here: the paused pull never published a "success" that could match.
  ASSERT_TRUE(wait_for(status_is(kPulledModel, "success")));
  EXPECT_EQ(pulls_now(), Json::array());
}

TEST_F(PullTest, DeleteStopsARunningPullFirst) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  // The model is listed as installed as well as being pulled, so the delete has something to
  // remove once the pull has stopped.
  fake.write_scenario(
      {{"models", {{{"name", kPulledModel}, {"size", 1}}}}, {"pulls", {{kPulledModel, slow_pull(100, 30)}}}});
  ASSERT_TRUE(fake.start());
  ASSERT_EQ(pull(kPulledModel).status, 202);
  ASSERT_TRUE(wait_for([](const Json& e) { return data_text(e, "status") == "pulling a"; }));
  auto deleted = call("DELETE", "/engine/v1/models/qwen3.5:0.8b");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  ASSERT_TRUE(wait_for([](const Json& e) { return e["kind"] == "model.deleted"; }));
  // Leaves time for about thirteen further lines, so progress published after the delete would be
  // caught by the drain.
  std::this_thread::sleep_for(400ms);
  drain();
  // One "paused" right before the delete's own event, and nothing after.
  std::vector<Json> after;
  // How many progress events got out before the delete depends on timing, so they are dropped.
  // What stays must match exactly, which pins both the order and the single "paused".
  for (const auto& e : seen)
    if (data_text(e, "status") != "pulling a" && data_text(e, "status") != "pulling manifest") after.push_back(e);
  EXPECT_EQ(after,
            (std::vector<Json>{{{"kind", "model.pull"}, {"data", {{"name", kPulledModel}, {"status", "paused"}}}},
                               {{"kind", "model.deleted"}, {"data", {{"name", kPulledModel}}}}}));
  EXPECT_EQ(pulls_now(), Json::array());
  // No analytics for that stop.
  EXPECT_EQ(downloads(), (Json::array({{{"event", "model_download_started"}, {"model", kPulledModel}}})));
}

}  // namespace
}  // namespace tessivar::testing
