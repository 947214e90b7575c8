// The one local road through both of its doors, /v1/chat/completions on the
// engine's listener and the gateway's chat endpoint, against the fake
// runtime on the runtime's own port: each of the runtime's failures (a
// failed load, a refused post, a stream that breaks, the app leaving) must
// leave the same effects behind whichever door the request came through.
#include "../gateway_apps.hpp"
#include "../llm_events.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "doubles/fake_runtime.hpp"
#include "gateway/state.hpp"
#include "gateway/tokens.hpp"
#include "gpu/gpu.hpp"
#include "json/members.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "support/free_port.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRoadModel = "qwen3.5:0.8b";  // in the built-in catalog
constexpr const char* kRoadAsk = R"({"model":"x","messages":[{"role":"user","content":"hi"}],"stream":true})";
constexpr const char* kRoadLoadFailure = R"({"error":"llama-server: error loading model"})";

// What one request left behind.
struct RoadEffects {
  bool lease_freed = false;     // no lease active or waiting, one more ended
  bool loading_shown = false;   // the lease showed the model loading
  bool load_finished = false;   // and then no longer loading
  int booked = 0;               // requests added to the usage book
  bool operator==(const RoadEffects&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RoadEffects& e) {
  return out << "{freed " << e.lease_freed << ", loading " << e.loading_shown << ", loaded " << e.load_finished
             << ", booked " << e.booked << "}";
}

class LocalRoad : public ::testing::Test {
 protected:
  LocalRoad() {
    engine.state().gateway->with([&](gateway::GatewayRecord& r) {
      r.user_id = "auth0|user-1";
      r.registry = chat_registry({"app-1"});
      token = gateway::mint_tokens(r, static_cast<std::int64_t>(clock::unix_ms()), "auth0|user-1", "app-1",
                                   {"chat"})["access_token"];
    });
  }
  void TearDown() override { ollama::stop_runtime(*engine.state().runtime); }

  void write(Json scenario) {
    scenario["models"] = Json::array({{{"name", kRoadModel}, {"size", 1000}}});
    fake.write_scenario(scenario);
  }
  // The request through one door, streamed; `leave` closes the connection
  // once the first piece has come.
  void send(bool gateway, bool leave) {
    RequestSpec spec{
        "POST", "/v1/chat/completions", gateway ? "" : app, {{"Content-Type", "application/json"}}, kRoadAsk, {}};
    if (gateway) spec.headers.emplace_back("Authorization", "Bearer " + token);
    // Every case but the leaving app ends its reply, whole or broken off.
    if (!leave) spec.headers.emplace_back("Connection", "close");
    std::uint16_t to = gateway ? gateway_port : engine.port();
    Connection c(to);
    ASSERT_TRUE(c.send(render(spec, to)));
    if (leave) {
      std::string got = c.read_until("\"content\":\"a\"", 5s);
      ASSERT_NE(got.find("\"content\":\"a\""), std::string::npos) << got;
      return;
    }
    EXPECT_TRUE(c.closed_within(10s));
  }
  int booked() {
    int n = 0;
    const Json view = usage::view(*engine.state().usage);
    for (const Json& row : view["rows"]) n += row["requests"].get<int>();
    return n;
  }
  // One request through one door, from a runtime that holds no model.
  RoadEffects run(bool gateway, bool leave) {
    // 404 before the first request has created the model.
    HttpReply unloaded = call(ollama::port(), RequestSpec{"POST",
                                                          "/api/generate",
                                                          "",
                                                          {{"Content-Type", "application/json"}},
                                                          R"({"model":"tessivar/active","keep_alive":0})",
                                                          {}});
    EXPECT_TRUE(unloaded.status == 200 || unloaded.status == 404) << unloaded.status;
    std::size_t ended = gpu::snapshot(engine.state().gpu).recent.size();
    int before = booked();
    auto sub = runtime::subscribe(engine.state().events);
    send(gateway, leave);

    RoadEffects e;
    e.lease_freed = eventually([&] {
      gpu::GpuSnapshot s = gpu::snapshot(engine.state().gpu);
      return s.active.empty() && s.queue.empty() && s.recent.size() == ended + 1 &&
             engine.state().lifecycle->jobs() == 0;
    });
    // The answer's guards end in order: the booking, the lease, the job.
    e.booked = booked() - before;

    std::set<std::string> loading;
    for (const Json& status : events_of(sub, "gpu")) {
      for (const Json& entry : json::member_or_null(status, "active")) {
        std::string id = entry["id"];
        if (json::member_or_null(entry, "loading").is_object()) {
          loading.insert(id);
          e.loading_shown = true;
        } else if (loading.count(id)) {
          e.load_finished = true;
        }
      }
    }
    return e;
  }

  std::uint16_t gateway_port = claim_free_port();
  ScopedEnv port_env{"TESSIVAR_TEST_PORT_GATEWAY", std::to_string(gateway_port).c_str()};
  TestEngine engine{gateway_on()};
  std::string app = engine.add_client("quodex");
  std::string token;
  FakeRuntime fake{engine.home()};
  ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, fake.scenario_path().string()};
};

TEST_F(LocalRoad, BothDoorsLeaveTheSameEffects) {
  struct Case {
    const char* name;
    Json scenario;
    bool leave;
    RoadEffects want;
  };
  const Json always_chat = {{"path", "/v1/chat/completions"}};
  Json load_failure = always_chat;
  load_failure.update({{"status", 500}, {"body", kRoadLoadFailure}});
  Json hang_up = always_chat;
  hang_up["hang_up"] = true;
  const Case cases[] = {
      // No recovery applies (no draft model, no window over the fit).
      {"a failed load", {{"replies", {load_failure}}}, false, {true, true, true, 0}},
      {"a refused post", {{"replies", {hang_up}}}, false, {true, true, false, 0}},
      {"a stream that breaks", {{"openai", {{"drop_after", 2}}}}, false, {true, true, true, 1}},
      {"the app leaving",
       {{"openai", {{"pieces", {"a", "b", "c", "d", "e", "f"}}, {"delay_ms", 150}}}},
       true,
       {true, true, true, 1}},
  };
  write({});
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  ASSERT_TRUE(fake.start());
  {
    active_model::Change change(*engine.state().models);
    change.record().active = kRoadModel;
    change.commit();
  }
  ASSERT_TRUE(eventually([&] { return engine.state().gateway->copy().running; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.scenario);
    RoadEffects v1 = run(false, c.leave);
    RoadEffects gateway = run(true, c.leave);
    EXPECT_EQ(v1, c.want) << "/v1";
    EXPECT_EQ(gateway, v1) << "the gateway";
  }

  EXPECT_EQ(engine.state().gateway->copy().in_flight.at("app-1"), 0u);
}

// The supervisor's record of the models in memory: once a request has
// loaded its model and come whole, the next ones forward at once, with no
// read of the runtime's list. A "model not found" answer and an unload (here
// through the runtime's pass-through) each send the next request back to
// the list, and a model it does not hold shows loading. (The double lists a
// model as loaded only after a load call, never after a chat, so each read
// here finds none.)
TEST_F(LocalRoad, AModelTheRecordHoldsIsForwardedAtOnce) {
  write({});
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  ASSERT_TRUE(fake.start());
  {
    active_model::Change change(*engine.state().models);
    change.record().active = kRoadModel;
    change.commit();
  }
  ASSERT_TRUE(eventually([&] { return engine.state().gateway->copy().running; }));
  std::string hub = engine.add_client("hub");
  // One request through a door: the reads of the runtime's list and the
  // forwards it took, and whether its lease showed the model loading.
  struct Seen {
    std::size_t reads = 0;
    std::size_t forwards = 0;
    bool loading = false;
  };
  auto one = [&](bool gateway) {
    std::size_t ended = gpu::snapshot(engine.state().gpu).recent.size();
    fake.clear_requests();
    auto sub = runtime::subscribe(engine.state().events);
    send(gateway, false);
    EXPECT_TRUE(eventually([&] { return gpu::snapshot(engine.state().gpu).recent.size() == ended + 1; }));
    Seen seen{fake.requests("/api/ps").size(), fake.requests("/v1/chat/completions").size(), false};
    for (const Json& status : events_of(sub, "gpu"))
      for (const Json& entry : json::member_or_null(status, "active"))
        seen.loading = seen.loading || json::member_or_null(entry, "loading").is_object();
    return seen;
  };
  auto expect = [](const Seen& seen, std::size_t reads, bool loading) {
    EXPECT_EQ(seen.reads, reads);
    EXPECT_EQ(seen.forwards, 1u);
    EXPECT_EQ(seen.loading, loading);
  };

  {
    // Its creation reads the list on its own too.
    SCOPED_TRACE("the first request, which creates the model");
    Seen first = one(false);
    EXPECT_EQ(first.forwards, 1u);
    EXPECT_TRUE(first.loading);
  }
  for (bool gateway : {true, false}) {
    SCOPED_TRACE(gateway ? "held, the gateway" : "held, /v1");
    expect(one(gateway), 0, false);
  }

  Json missing = {{"path", "/v1/chat/completions"},
                  {"times", 1},
                  {"status", 404},
                  {"body", R"({"error":{"message":"model \"tessivar/active\" not found, try pulling it first"}})"}};
  write({{"replies", {missing}}});
  {
    SCOPED_TRACE("the runtime has no such model");
    expect(one(false), 0, false);
  }
  {
    SCOPED_TRACE("after the runtime's no");
    expect(one(true), 1, true);
    expect(one(false), 0, false);
  }

  HttpReply unloaded = engine.call(RequestSpec{"POST",
                                               "/ollama/api/generate",
                                               hub,
                                               {{"Content-Type", "application/json"}},
                                               R"({"model":"tessivar/active","keep_alive":0})",
                                               {}});
  ASSERT_EQ(unloaded.status, 200) << unloaded.body;
  {
    SCOPED_TRACE("after an unload");
    expect(one(true), 1, true);
    expect(one(false), 0, false);
  }
}

}  // namespace
}  // namespace tessivar::testing
