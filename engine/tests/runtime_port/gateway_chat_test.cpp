// An outside app's chat through the gateway listener, the real engine and
// the fake runtime on the runtime's own port: the body the runtime gets,
// the booking, the runner's refusals, load failures and their recoveries,
// a reply whose content type the app must not see, and the official openai
// client, which also makes an image through the creation queue.
#include "../gateway_apps.hpp"
#include "../llm_events.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "doubles/fake_runtime.hpp"
#include "doubles/http_double.hpp"
#include "gateway/state.hpp"
#include "gateway/tokens.hpp"
#include "gpu/gpu.hpp"
#include "json/value.hpp"
#include "library/operations.hpp"
#include "ollama/supervisor.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/queue.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "support/free_port.hpp"
#include "support/json_text.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::testing {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;

constexpr const char* kGatewayModel = "qwen3.5:0.8b";  // in the built-in catalog
// The app names a model of its own; the runtime's copies of this ask carry "tessivar/active"
// instead, so the app's choice never picks the local model.
constexpr const char* kGatewayAsk = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";
// Holds no stream_options, so an include_usage seen at the runtime must have been added by the
// engine.
constexpr const char* kGatewayAskStreamed =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"stream":true})";
// Serves both as the body the fake runtime sends and as the text a test looks for in the app's
// reply, so a change here keeps the two in step.
constexpr const char* kGatewayLoadFailed = R"({"error":"llama-server: error loading model"})";

// Runs an engine with its gateway listener on a claimed port and a fake runtime in the engine's
// home. Tests choose the runtime's behaviour with run_with or write_scenario, pick the model with
// set_active, chat as an app over HTTP, then read the result from the reply, the fake's received
// requests, the usage rows and the GPU leases.
class GatewayChatRoad : public ::testing::Test {
 protected:
  // The body runs after the members below are built, so the engine's gateway state exists here.
  // The two clients get the "chat" scope alone; the test that makes images adds that scope itself.
  GatewayChatRoad() {
    engine.state().gateway->with([&](gateway::GatewayRecord& r) {
      r.user_id = "auth0|user-1";
      r.registry = chat_registry({"app-1", "phone:p1"});
      for (const char* id : {"app-1", "phone:p1"})
        tokens[id] = gateway::mint_tokens(r, static_cast<std::int64_t>(clock::unix_ms()), "auth0|user-1", id,
                                          {"chat"})["access_token"];
    });
  }
  // Runs before the members are destroyed, so the runtime is stopped while the engine state and
  // the fake still exist.
  void TearDown() override { ollama::stop_runtime(*engine.state().runtime); }

  // The scenario is written before the fake is installed and started. Tests that call
  // write_scenario directly bypass this helper and so list the model themselves where they need
  // it.
  void run_with(Json scenario) {
    // Run_with({}) passes a null value here; writing the first key turns it into an object, so an
    // empty scenario still gets its model list.
    scenario["models"] = Json::array({{{"name", kGatewayModel}, {"size", 1000}}});
    fake.write_scenario(scenario);
    ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
    ASSERT_TRUE(fake.start());
  }
  // The gateway serves the saved choice, not the model an app names, so a test must call this
  // before a chat that is meant to reach the runtime.
  void set_active(std::optional<std::string> model) {
    active_model::Change change(*engine.state().models);
    change.record().active = std::move(model);
    change.commit();
  }
  // Goes to the gateway's port with the app's own token, unlike engine.call, which reaches the
  // engine's own API. A client name without a minted token gets an empty one from the map, so new
  // clients must be added in the constructor.
  HttpReply chat(const std::string& body, const std::string& client = "app-1") {
    return call(port, RequestSpec{"POST",
                                  "/v1/chat/completions",
                                  {},
                                  {{"Authorization", "Bearer " + tokens[client]}, {"Content-Type", "application/json"}},
                                  body,
                                  {}});
  }
  // A streamed chat of app-1 on a connection of its own, read up to the
  // answer's first piece.
  Connection open_stream() {
    Connection c(port);
    c.send(render(RequestSpec{"POST",
                              "/v1/chat/completions",
                              {},
                              {{"Authorization", "Bearer " + tokens["app-1"]}, {"Content-Type", "application/json"}},
                              kGatewayAskStreamed,
                              {}},
                  port));
    std::string got = c.read_until("\"content\":\"a\"", std::chrono::seconds(10));
    // An ASSERT cannot be used in a function that returns a value, so a failure is only recorded
    // here. Callers check HasFailure() before they go on.
    EXPECT_NE(got.find("\"content\":\"a\""), std::string::npos) << got;
    // The caller owns the connection: letting it go out of scope is how a test plays an app that
    // leaves.
    return c;
  }
  // The bodies keep the order in which the fake lists its requests, so an index stands for one
  // particular chat or attempt.
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (const auto& r : fake.requests("/v1/chat/completions")) out.push_back(json_of(r.body));
    return out;
  }
  // Reads the book anew at each call, which lets eventually() poll it while a booking is still on
  // its way.
  Json rows() { return usage::view(*engine.state().usage)["rows"]; }
  static Json error_of(const HttpReply& reply) { return json_of(reply.body)["error"]; }

  // Order matters from here on, since members are built from top to bottom: the port is claimed,
  // then put in the environment, and only then does the engine start with it.
  std::uint16_t port = claim_free_port();
  ScopedEnv port_env{"TESSIVAR_TEST_PORT_GATEWAY", std::to_string(port).c_str()};
  TestEngine engine{gateway_on()};
  // Needs the engine's home, so it must stay below the engine; the scenario variable below in turn
  // needs the fake's path.
  FakeRuntime fake{engine.home()};
  ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, fake.scenario_path().string()};
  std::map<std::string, std::string> tokens;
};

// Two chats of app-1, one whole and one streamed, then one of the phone: three requests that must
// end up as two rows in the book.
TEST_F(GatewayChatRoad, TheBodyTheRuntimeGetsAndTheBooking) {
  run_with({{"openai", {{"pieces", {"a", "b", "c"}}}}});
  set_active(kGatewayModel);
  // The listener comes up on its own time, so a chat sent before the record says running could
  // find nobody at the port.
  ASSERT_TRUE(eventually([&] { return engine.state().gateway->copy().running; }));

  HttpReply whole = chat(kGatewayAsk);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("cache-control"), "no-cache");
  HttpReply streamed = chat(kGatewayAskStreamed);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  EXPECT_NE(streamed.body.find("[DONE]"), std::string::npos);
  EXPECT_EQ(streamed.body.find("\"usage\""), std::string::npos) << "the usage ask is the engine's own";

  std::vector<Json> bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  for (const Json& b : bodies) EXPECT_EQ(b["model"], "tessivar/active");
  // The first body belongs to the whole answer and the second to the streamed one; the usage ask
  // is added to the streamed one alone.
  EXPECT_FALSE(bodies[0].contains("stream_options"));
  EXPECT_EQ(bodies[1]["stream_options"]["include_usage"], true);

  HttpReply phone = chat(kGatewayAsk, "phone:p1");
  ASSERT_EQ(phone.status, 200) << phone.body;
  // Polled because the booking may land after the reply has reached the app. App-1's two chats
  // share a row and the phone's chat makes the second.
  ASSERT_TRUE(eventually([&] { return rows().size() == 2; })) << rows().dump();
  Json r = rows();
  std::vector<std::string> apps;
  for (const Json& row : r) apps.push_back(row["app"]);
  // Sorted so that the check does not depend on the order of the rows.
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{"app:app-1", "tavory"}));
}

// The steps build on one another: no model, a model outside the catalog, a catalog model without a
// runtime, a runtime that cannot start. Each step clears the reason before it, so they cannot be
// reordered. Run_with is left out on purpose, as it would install and start the runtime.
TEST_F(GatewayChatRoad, TheRunnersRefusals) {
  ASSERT_TRUE(eventually([&] { return engine.state().gateway->copy().running; }));
  HttpReply none = chat(kGatewayAsk);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(error_of(none)["code"], "llm_unavailable");
  EXPECT_EQ(error_of(none)["message"], "Pick a model in Tessivar Hub > Settings > Models first.");
  // Refusals that hold until the user changes the settings tell the app's
  // client not to retry; one that a retry may get past does not.
  EXPECT_EQ(none.header("x-should-retry"), "false");

  set_active("not-in-any-catalog:1b");
  HttpReply gone = chat(kGatewayAsk);
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(error_of(gone)["code"], "not_in_catalog");
  EXPECT_EQ(gone.header("x-should-retry"), "false");

  set_active(kGatewayModel);
  HttpReply missing = chat(kGatewayAsk);
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(error_of(missing)["message"], "Set up local models in Tessivar Hub first.");
  EXPECT_EQ(missing.header("x-should-retry"), "false");
  // None of the three refusals took a lease: none held, waiting or ended.
  const gpu::GpuSnapshot leases = gpu::snapshot(engine.state().gpu);
  // Looking at recent as well as active and queue also catches a lease that was taken and given
  // back before this line.
  EXPECT_TRUE(leases.active.empty() && leases.queue.empty() && leases.recent.empty());
  // at() throws if the app has no entry, so this asks for a counter that exists and has gone back
  // to zero.
  EXPECT_EQ(engine.state().gateway->copy().in_flight.at("app-1"), 0u);

  // Installed, but it cannot start.
  fake.write_scenario({{"exit_at_start", 3}});
  // The fake is installed but not started by the test, so it is the engine's own attempt to start
  // it that fails during the chat.
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  HttpReply start_failed = chat(kGatewayAsk);
  EXPECT_EQ(start_failed.status, 503);
  EXPECT_EQ(error_of(start_failed)["code"], "llm_unavailable");
  EXPECT_EQ(error_of(start_failed)["message"],
            "The local runtime stopped right after starting. See ~/.tessivar/engine/logs/ollama.log.");
  EXPECT_FALSE(start_failed.has_header("x-should-retry"));
  EXPECT_TRUE(gpu::snapshot(engine.state().gpu).recent.empty()) << "no lease before the runtime runs";

  // A custom endpoint as the active choice, approved or not, is never called.
  doubles::HttpDouble endpoint([](const doubles::ReceivedRequest&, doubles::Connection& c) {
    // Any call would be recorded by this double and answered with a 500, so the empty received()
    // after the loop is the real proof that nobody called.
    c.reply(500, "{}", {{"Content-Type", "application/json"}});
  });
  for (bool approved : {false, true}) {
    {
      // The inner block ends the change before the chat below, so the edit is committed and closed
      // by the time the gateway reads the choice.
      active_model::Change change(*engine.state().models);
      active_model::Saved& r = change.record();
      r.customs = {active_model::CustomEndpoint{.id = "abc", .base_url = endpoint.url("/v1"), .model = "m"}};
      r.active_custom = "abc";
      r.source = active_model::ModelSource::Custom;
      r.custom_access = approved ? "approved" : "";
      r.custom_any = approved;
      change.commit();
    }
    HttpReply custom = chat(kGatewayAsk);
    EXPECT_EQ(custom.status, 503) << approved;
    EXPECT_EQ(error_of(custom)["code"], "llm_unavailable") << approved;
    EXPECT_EQ(
        error_of(custom)["message"],
        "Connected apps use the model on this computer. Switch Tessivar Hub > Settings > Models to a local model.")
        << approved;
    EXPECT_EQ(custom.header("x-should-retry"), "false") << approved;
  }
  EXPECT_TRUE(endpoint.received().empty());
  EXPECT_EQ(engine.state().gateway->copy().in_flight.at("app-1"), 0u);
}

TEST_F(GatewayChatRoad, TwoRecoveriesThenTheThirdReplyIsRelayed) {
  // Three failures cover the first try and one more after each of the two recoveries: 1 + 2 = 3.
  const Json three_failures = {
      {"replies", {{{"path", "/v1/chat/completions"}, {"times", 3}, {"status", 500}, {"body", kGatewayLoadFailed}}}}};
  run_with(three_failures);
  // Both recoveries apply: a draft model in use and a window over the fit.
  active_model::ModelState& models = *engine.state().models;
  // With the sizes taken as bytes, the full window needs 262144 x 100000, about 26.2 billion, plus
  // 1 billion of weights, which is over the 25.8 billion of memory set below. Half the window
  // needs about 13.1 + 1 = 14.1 billion and fits. Keep that relation when changing a number.
  models.set_info(kGatewayModel, active_model::Info{.max_context = 262144,
                                                    .layout = active_model::KvLayout{.full_per_token = 100000},
                                                    .weights = 1000000000});
  models.set_runtime_memory(active_model::GpuMemory{"Test GPU", 25769803776ull, 0});
  {
    active_model::Change change(models);
    change.record().active = kGatewayModel;
    // no_draft is not set here, so the check at the end shows that the recovery itself turned it
    // on.
    change.record().settings[kGatewayModel] = active_model::ModelSettings{.context_length = 262144, .over_limit = true};
    change.commit();
  }
  ASSERT_TRUE(eventually([&] { return engine.state().gateway->copy().running; }));
  HttpReply reply = chat(kGatewayAskStreamed);
  EXPECT_EQ(reply.status, 500);
  // The app asked for a stream, yet the failure arrives as JSON with the runtime's status and
  // body, not wrapped in the gateway's own error.
  EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8") << "the third answer as it came";
  EXPECT_EQ(reply.body, kGatewayLoadFailed);
  std::vector<Json> bodies = sent();
  ASSERT_EQ(bodies.size(), 3u);
  // The recoveries change the saved settings and leave the request alone, so the first and last
  // bodies match.
  EXPECT_EQ(bodies[2], bodies[0]) << "the same body each time";
  active_model::ModelSettings after =
      models.read([](const active_model::Saved& s) { return s.settings.at(kGatewayModel); });
  EXPECT_TRUE(after.no_draft);
  // Half of the 262144 set above: the recovery shrinks the window and saves the new value.
  EXPECT_EQ(after.context_length, 131072u);
  auto recent = gpu::snapshot(engine.state().gpu).recent;
  EXPECT_EQ(recent.size(), 1u) << "one lease for all three";
}

// Both asks get the same JSON body and the same bad header, so a difference in the final content
// type can come only from whether the app asked for a stream.
TEST_F(GatewayChatRoad, AContentTypeWithAControlCharacterIsDropped) {
  struct Case {
    const char* body;
    const char* expected;
  };
  run_with({});
  set_active(kGatewayModel);
  ASSERT_TRUE(eventually([&] { return engine.state().gateway->copy().running; }));
  for (const Case& c : {Case{kGatewayAsk, "application/json"}, Case{kGatewayAskStreamed, "text/event-stream"}}) {
    // U+0085, a control character of its own in UTF-8: the HTTP parser lets
    // bytes above 127 through, and the runner must not pass it on.
    fake.write_scenario({{"models", Json::array({{{"name", kGatewayModel}, {"size", 1000}}})},
                         {"replies",
                          {{{"path", "/v1/chat/completions"},
                            {"status", 200},
                            {"body", R"({"ok":1})"},
                            {"content_type", "application/json; x=\xc2\x85"}}}}});
    HttpReply reply = chat(c.body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The whole header value is replaced by the default for the kind of ask; it is not cut at the
    // bad character.
    EXPECT_EQ(reply.header("content-type"), c.expected);
    EXPECT_EQ(reply.body, R"({"ok":1})");
  }
}

// Here a load failure becomes the gateway's own 503 at once, unlike the test with two recoveries,
// because no model info, memory or window was set that a recovery could work on.
TEST_F(GatewayChatRoad, LoadFailuresAndRuntimeErrors) {
  run_with(
      {{"replies", {{{"path", "/v1/chat/completions"}, {"times", 3}, {"status", 500}, {"body", kGatewayLoadFailed}}}}});
  set_active(kGatewayModel);
  ASSERT_TRUE(eventually([&] { return engine.state().gateway->copy().running; }));
  // Nothing to recover here: the first failure is the answer.
  HttpReply failed = chat(kGatewayAsk);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(error_of(failed)["code"], "llm_failed");
  // The runtime's body travels as plain text inside the message, JSON and all; it is not parsed
  // and merged into the error.
  EXPECT_EQ(error_of(failed)["message"], kGatewayLoadFailed);

  fake.write_scenario({{"models", Json::array({{{"name", kGatewayModel}, {"size", 1000}}})},
                       {"replies", {{{"path", "/v1/chat/completions"}, {"status", 503}, {"body", "busy"}}}}});
  HttpReply busy = chat(kGatewayAsk);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(error_of(busy)["code"], "llm_failed");
  EXPECT_EQ(error_of(busy)["message"], "busy");
  EXPECT_FALSE(busy.has_header("x-should-retry")) << "a busy runtime may answer the next try";

  fake.write_scenario({{"models", Json::array({{{"name", kGatewayModel}, {"size", 1000}}})},
                       {"replies", {{{"path", "/v1/chat/completions"}, {"status", 400}, {"body", R"({"e":1})"}}}}});
  HttpReply bad = chat(kGatewayAsk);
  // A 400 speaks about the app's own request, so status and body go through unchanged, where the
  // 500 and the 503 above were wrapped as llm_failed.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"e":1})");
}

TEST_F(GatewayChatRoad, AnAppThatLeavesMidStreamIsCancelledOnceAndBooked) {
  using namespace std::chrono_literals;
  // Six pieces 150 ms apart take most of a second, so an app that leaves after the first piece
  // leaves while the answer is still being made.
  run_with({{"openai", {{"pieces", {"a", "b", "c", "d", "e", "f"}}, {"delay_ms", 150}}}});
  set_active(kGatewayModel);
  ASSERT_TRUE(eventually([&] { return engine.state().gateway->copy().running; }));
  // Subscribed before the chat starts, so a cancel that comes early is not missed.
  auto sub = runtime::subscribe(engine.state().events);
  { Connection c = open_stream(); }
  // Also sees the EXPECT failures recorded inside open_stream, which HasFatalFailure() would let
  // pass.
  ASSERT_FALSE(HasFailure());
  // An answer broken off by the app still counts as one request in the book.
  ASSERT_TRUE(eventually([&] { return !rows().empty(); }));
  EXPECT_EQ(rows()[0]["app"], "app:app-1");
  EXPECT_EQ(rows()[0]["requests"], 1);
  EXPECT_TRUE(eventually([&] { return engine.state().lifecycle->jobs() == 0; }));
  EXPECT_TRUE(eventually([&] { return gpu::snapshot(engine.state().gpu).active.empty(); }));
  gateway::GatewayRecord r = engine.state().gateway->copy();
  EXPECT_EQ(r.in_flight.at("app-1"), 0u);
  // Leaves time for a second cancel to show up; without the pause the count of one below could be
  // taken too early.
  std::this_thread::sleep_for(200ms);
  std::vector<Json> cancels = events_of(sub, "gateway.cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_TRUE(cancels[0]["requestId"].get<std::string>().starts_with("app-"));
  auto recent = gpu::snapshot(engine.state().gpu).recent;
  ASSERT_EQ(recent.size(), 1u);
  // The lease carries the app's name for people to read, not its id "app-1".
  EXPECT_EQ(recent[0].label, "Writer");
}

// The gateway switched off while an app's answer streams: the app's stream
// ends at once, broken off, the chat is cancelled and its lease is free.
class GatewayStop : public GatewayChatRoad {};

TEST_F(GatewayStop, ClosesTheAnswerSendersAndAbortsTheChatTasks) {
  using namespace std::chrono_literals;
  // Ten pieces a second apart: the whole answer would take ten seconds.
  run_with({{"openai", {{"pieces", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}}, {"delay_ms", 1000}}}});
  set_active(kGatewayModel);
  ASSERT_TRUE(eventually([&] { return engine.state().gateway->copy().running; }));
  // The switch belongs to the engine's own API, so it is thrown by a hub client, not with the
  // app's token.
  const std::string hub = engine.add_client("hub");
  auto sub = runtime::subscribe(engine.state().events);
  Connection c = open_stream();
  ASSERT_FALSE(HasFailure());
  // Shows that the chat holds a lease now, so the empty list after the switch-off means it was
  // given back.
  ASSERT_EQ(gpu::snapshot(engine.state().gpu).active.size(), 1u);

  HttpReply off = engine.call(
      {"POST", "/engine/v1/gateway/enabled", hub, {{"Content-Type", "application/json"}}, R"({"enabled":false})", {}});
  ASSERT_EQ(off.status, 200) << off.body;
  // One second is far below the ten the whole answer takes, so a stream that merely ran to its end
  // cannot pass.
  EXPECT_TRUE(c.closed_within(1s)) << "the stream runs on after the switch-off";
  std::string rest = c.take_buffered();
  EXPECT_EQ(rest.find("[DONE]"), std::string::npos) << rest;
  // A zero-length chunk is how chunked HTTP marks a complete body. Its absence lets the app's
  // client tell that the answer was cut off.
  EXPECT_EQ(rest.find("0\r\n\r\n"), std::string::npos) << "ended as if complete: " << rest;

  ASSERT_TRUE(eventually([&] { return gpu::snapshot(engine.state().gpu).active.empty(); }));
  Json gpu_view = json_of(engine.get("/engine/v1/gpu", hub).body);
  EXPECT_TRUE(gpu_view["active"].empty()) << gpu_view.dump();
  ASSERT_TRUE(eventually([&] { return !events_of(sub, "gateway.cancel").empty(); }));
  gateway::GatewayRecord r = engine.state().gateway->copy();
  EXPECT_TRUE(r.chats.empty());
  EXPECT_EQ(r.in_flight.at("app-1"), 0u);
  // Both must be gone: the flag that says the listener runs and the server object behind it.
  EXPECT_FALSE(r.running || r.server);
  EXPECT_TRUE(eventually([&] { return engine.state().lifecycle->jobs() == 0; }));
}

// Switched off while the runtime has not answered yet: the wait for the
// first answer ends, the app hears that the model did not answer, the chat
// is cancelled and its lease ends.
TEST_F(GatewayStop, AChatWaitingForItsFirstAnswerEndsAtTheSwitchOff) {
  using namespace std::chrono_literals;
  // The 30 second delay is longer than the 20 and 5 second waits below together, so the reply
  // cannot be the runtime's own late answer.
  run_with({{"replies", {{{"path", "/v1/chat/completions"}, {"delay_ms", 30000}, {"status", 200}, {"body", "{}"}}}}});
  set_active(kGatewayModel);
  ASSERT_TRUE(eventually([&] { return engine.state().gateway->copy().running; }));
  const std::string hub = engine.add_client("hub");
  auto sub = runtime::subscribe(engine.state().events);
  // chat() blocks until a reply comes, so it runs on a thread of its own while this one throws the
  // switch.
  auto reply = std::async(std::launch::async, [&] { return chat(kGatewayAskStreamed); });
  // The switch-off must find the chat already waiting on the runtime; thrown earlier, it would
  // test a refusal at the listener instead.
  ASSERT_TRUE(eventually([&] { return !fake.requests("/v1/chat/completions").empty(); }, 20s));
  HttpReply off = engine.call(
      {"POST", "/engine/v1/gateway/enabled", hub, {{"Content-Type", "application/json"}}, R"({"enabled":false})", {}});
  ASSERT_EQ(off.status, 200) << off.body;
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  HttpReply answered = reply.get();
  // No piece has been sent yet, so the app can still get a proper status and a JSON error,
  // although it asked for a stream.
  EXPECT_EQ(answered.status, 502);
  EXPECT_EQ(error_of(answered)["message"], "The model did not answer.");
  EXPECT_TRUE(eventually([&] { return gpu::snapshot(engine.state().gpu).active.empty(); }));
  EXPECT_TRUE(eventually([&] { return events_of(sub, "gateway.cancel").size() == 1; }));
}

// Three parties work together: the node script as the app, a thread as the user who consents and
// picks a model, and a worker that ends image jobs without a real service. Files in a shared
// directory keep the script and the user thread in step.
TEST_F(GatewayChatRoad, TheOfficialOpenAiClient) {
  const std::filesystem::path clients = TESSIVAR_CLIENTS_DIR;
  if (!std::filesystem::exists(clients / "node_modules" / "openai"))
    GTEST_SKIP() << "run scripts/setup first: it installs the test clients with npm ci";
  // No model is picked until the script has met the refusal that says so.
  run_with({});
  ASSERT_TRUE(eventually([&] { return engine.state().gateway->copy().running; }));
  // Edits the record of the gateway that is already running, so the limits and the extra scope are
  // in place before the script starts.
  engine.state().gateway->with([](gateway::GatewayRecord& r) {
    r.registry->limits.requests_per_minute = 8;
    r.registry->limits.concurrent_images = 1;
    r.registry->limits.images_per_request = 1;
    r.registry->apps[0].scopes.push_back("images");
  });
  // Every image job makes this library file, bytes no text encoding keeps.
  TempDir files;
  // The length 11 is needed because the literal holds a zero byte: without it the string would
  // stop after 8 bytes. With the padding the file has 3011 bytes.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n\0\xff\xfe", 11) + std::string(3000, 'p');
  put(files.path() / "made.png", bytes);
  auto item = library::register_file(*engine.state().library, "made", (files.path() / "made.png").string(), "pallex",
                                     std::nullopt, Json::object());
  ASSERT_TRUE(item) << item.error();
  std::mutex mu;
  std::vector<pallex_api::CreationJob> jobs;
  // Jobs run on the engine's executor while the test thread waits for the script, so mu guards the
  // list. The coroutine reaches its captures through this function object, which therefore has to
  // live as long as a run; it is moved into the worker for that.
  pallex_api::JobRun run = [&, id = item->id](api::AppState&, pallex_api::CreationJob job)
      -> boost::asio::awaitable<Result<pallex_api::RunOutcome, pallex_api::MediaError>> {
    {
      std::lock_guard lock(mu);
      jobs.push_back(job);
    }
    // The prompt picks the outcome: one failure without a code, one with "usage_limit", and
    // success for the rest.
    if (job.request.prompt == "a storm") co_return Err(pallex_api::MediaError{"The storm broke the run.", {}, nullptr});
    if (job.request.prompt == "a flood")
      co_return Err(pallex_api::MediaError{"No credits left.", "usage_limit", nullptr});
    co_return pallex_api::RunOutcome{1.0, {id}, "included"};
  };
  runtime::spawn(engine.executor(), pallex_api::job_worker(engine.state_handle(), {.run = std::move(run)}),
                 "test creation worker");
  // The user allows every consent request as it comes, and picks the model
  // once the script says it met the refusal.
  TempDir signals;
  std::atomic<bool> done{false};
  // A joinable thread ends the whole process when it is destroyed, so no ASSERT or early return
  // may stand between here and the join below.
  std::thread user([&] {
    bool picked = false;
    while (!done) {
      engine.state().gateway->with([](gateway::GatewayRecord& r) {
        for (auto& [id, request] : r.requests) request.decision = gateway::Decision::kAllowed;
      });
      if (!picked && std::filesystem::exists(signals.path() / "refused")) {
        // The model is set before "picked" is written, so a script that sees the file can count on
        // the choice. The picked flag keeps this from running again on later rounds.
        set_active(kGatewayModel);
        put(signals.path() / "picked", "");
        picked = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto ran = run_node(clients, "gateway_client.mjs",
                      {{"TESSIVAR_GATEWAY_PORT", std::to_string(port)},
                       {"TESSIVAR_IMAGE_FILE", item->disk_path},
                       {"TESSIVAR_SIGNAL_DIR", signals.path().string()}});
  // Set only after the script has ended, since until then it may still need a consent or the
  // model. The loop sees it within about 20 ms.
  done = true;
  user.join();
  EXPECT_TRUE(ran.ok) << ran.out;
  EXPECT_NE(ran.out.find("gateway client: ok"), std::string::npos) << ran.out;
  std::lock_guard lock(mu);
  // One job for each app request: the failed ones were not retried.
  std::vector<std::string> prompts;
  for (const auto& job : jobs) prompts.push_back(job.request.prompt);
  // Compares order as well as count, so a retry of a failed image would show up as a repeated
  // prompt.
  ASSERT_EQ(prompts, (std::vector<std::string>{"a storm", "a flood", "a lighthouse"}));
  EXPECT_EQ(jobs[2].app, "Writer");
  // Compares the whole request, so a field that the gateway fills in beyond these five would fail
  // the test too.
  EXPECT_EQ(jobs[2].request, (pallex_api::JobRequest{
                                 .kind = "image", .prompt = "a lighthouse", .width = 512, .height = 512, .count = 1}));
}

}  // namespace
}  // namespace tessivar::testing
