// The model choice routes against the fake runtime on the runtime's own
// port: picking the active model with its preparation, the choices list and
// the model settings.
#include "active_model/fit.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "doubles/fake_runtime.hpp"
#include "json/value.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;

// Checks the model choice routes by comparing what a request leaves in three places: the reply,
// the stored record and the llm.changed events. A test sets up the runtime's state first, running
// through run_with, only installed, or absent, because the routes answer differently in each.
// Starting records are written straight into the engine's state through active_model::Change, and
// the requests then go over HTTP with a client's secret. The settings tests further down build on
// the same helpers and add a model with known memory needs.
class LlmModelRoutesTest : public ::testing::Test {
 protected:
  HttpReply post(const std::string& target, std::string body) {
    return engine.call(
        RequestSpec{"POST", target, secret, {{"Content-Type", "application/json"}}, std::move(body), {}});
  }
  Json get(const std::string& target) { return json::parse(engine.get(target, secret).body).value(); }
  // Empties the queue without waiting, so it finds only what was published before the call. Events
  // are used up by reading: a second call on the same subscription returns just the newer ones.
  std::vector<Json> changed(runtime::EventSubscription& sub) {
    std::vector<Json> out;
    while (auto next = sub.try_read()) {
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next); e && e->kind == "llm.changed") out.push_back(e->data);
    }
    return out;
  }
  std::optional<std::string> active() { return active_model::active_local_model(*engine.state().models); }
  // Writes the record without going through the route, so a test can start from a chosen model
  // before any runtime runs.
  void set_active(std::optional<std::string> model) {
    active_model::Change change(*engine.state().models);
    change.record().active = std::move(model);
    change.commit();
  }
  // Installs the fake as the runtime program, with these models, and starts it.
  void run_with(Json scenario) {
    // The scenario is written before the start, so the fake has its models from the beginning.
    fake.write_scenario(std::move(scenario));
    ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
    ASSERT_TRUE(fake.start());
  }
  static Json models(std::initializer_list<const char*> names) {
    Json list = Json::array();
    // The size is a filler. Tests that depend on memory figures set them with seed_info.
    for (const char* n : names) list.push_back({{"name", n}, {"size", 1000}});
    return list;
  }

  // The order of these members matters: the secret and the fake are made from the engine, and the
  // environment variable from the fake's scenario path.
  TestEngine engine;
  std::string secret = engine.add_client("shellet");
  FakeRuntime fake{engine.home()};
  ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, fake.scenario_path().string()};
};

// ":latest" both ways: the installed name is stored, not the request's.
TEST_F(LlmModelRoutesTest, ActiveModelStoresTheInstalledNameAndAnnouncesTheReply) {
  run_with({{"models", models({"qwen3.5:0.8b:latest", "qwen3.5:2b-q4_K_M", "tessivar/active"})}});
  auto sub = runtime::subscribe(engine.state().events);
  // The first request lacks the ":latest" of the installed name and the second has one too many;
  // both must find the installed model. The unknown member "other" does no harm, and null clears
  // the choice.
  const struct {
    const char* body;
    std::optional<std::string> stored;
  } cases[] = {
      {R"({"model":"qwen3.5:0.8b"})", "qwen3.5:0.8b:latest"},
      {R"({"model":"qwen3.5:2b-q4_K_M:latest","other":1})", "qwen3.5:2b-q4_K_M"},
      {R"({"model":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = post("/engine/v1/llm/active", c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    EXPECT_EQ(active(), c.stored) << c.body;
    Json reply = json::parse(r.body).value();
    EXPECT_EQ(reply["local"]["model"], c.stored ? Json(*c.stored) : Json(nullptr)) << c.body;
    auto published = changed(sub);
    // One subscription serves the whole loop. Since each round empties it, a count of one means
    // this request announced exactly once.
    ASSERT_EQ(published.size(), 1u) << c.body;
    EXPECT_EQ(published[0], reply) << c.body;
  }
  // The preparation made the runtime's copy of the model.
  EXPECT_FALSE(fake.requests("/api/create").empty());
}

TEST_F(LlmModelRoutesTest, ActiveModelRefusalsChangeNothing) {
  // Installed but never started: the catalog refusal comes first.
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  // The second name resembles the 4b model asked for below, but a model under "tessivar/" does not
  // count as that model being installed.
  fake.write_scenario({{"models", models({"other:1b", "tessivar/s-qwen3-5-4b-q4-k-m"})}});
  set_active("qwen3.5:0.8b");
  auto sub = runtime::subscribe(engine.state().events);
  auto not_in_catalog = post("/engine/v1/llm/active", R"({"model":"other:1b"})");
  EXPECT_EQ(not_in_catalog.status, 403);
  EXPECT_EQ(not_in_catalog.body,
            R"({"error":{"code":"not_in_catalog","message":"Only models from the Tessivar catalog can be used."}})");
  // An empty name is refused like an unknown one; only null clears the choice.
  EXPECT_EQ(post("/engine/v1/llm/active", R"({"model":""})").status, 403);
  // Checked before the next request, because that one passes the catalog check and needs to know
  // which models the runtime has.
  EXPECT_TRUE(fake.starts().empty());

  auto not_installed = post("/engine/v1/llm/active", R"({"model":"qwen3.5:4b-q4_K_M"})");
  EXPECT_EQ(not_installed.status, 400);
  EXPECT_EQ(not_installed.body,
            R"({"error":{"code":"invalid_model","message":"This model is not on this computer. Download it first."}})");
  // Neither kind of refusal may touch the model set at the start or announce anything.
  EXPECT_EQ(active(), "qwen3.5:0.8b");
  EXPECT_TRUE(changed(sub).empty());
}

// The change is stored before the preparation; when that fails the reply
// is 502 and listeners still learn the new active model.
TEST_F(LlmModelRoutesTest, FailedPreparationKeepsTheModelAndAnnouncesIt) {
  // The scripted 500 hits only /api/create, so the model is still found as installed and just its
  // preparation fails.
  run_with(
      {{"models", models({"qwen3.5:0.8b"})},
       {"replies", Json::array({{{"path", "/api/create"}, {"status", 500}, {"body", R"({"error":"disk full"})"}}})}});
  auto sub = runtime::subscribe(engine.state().events);
  auto r = post("/engine/v1/llm/active", R"({"model":"qwen3.5:0.8b"})");
  EXPECT_EQ(r.status, 502);
  Json error = json::parse(r.body).value()["error"];
  EXPECT_EQ(error["code"], "model_prepare_failed");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("Could not prepare qwen3.5:0.8b")) << error;
  EXPECT_EQ(active(), "qwen3.5:0.8b");
  auto published = changed(sub);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["local"]["model"], "qwen3.5:0.8b");
  EXPECT_EQ(get("/engine/v1/llm")["local"]["model"], "qwen3.5:0.8b");
}

TEST_F(LlmModelRoutesTest, ChoicesRows) {
  // Five models go in and three rows come out: "other:1b" is not in the catalog, and
  // "tessivar/active" is the runtime's copy of the active model, not a choice of its own.
  run_with({{"models", models({"other:1b", "qwen3.5:2b-q4_K_M:latest", "tessivar/active", "qwen3.5:0.8b",
                               "qwen3-vl:2b-instruct-q4_K_M"})},
            {"loaded", {"tessivar/active", "qwen3-vl:2b-instruct-q4_K_M"}}});
  {
    active_model::Change change(*engine.state().models);
    change.record().active = "qwen3.5:0.8b";
    change.record().customs.push_back(
        active_model::CustomEndpoint{.id = "ep1", .base_url = "https://a.test/v1", .model = "m", .in_account = true});
    change.commit();
  }
  Json choices = get("/engine/v1/llm/choices");
  EXPECT_EQ(choices["efforts"], Json({"off", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(choices["hosted"], Json({{"models", Json::array()}, {"open", false}}));
  EXPECT_EQ(choices["appDefaults"], Json::object());
  // The endpoint was saved without a window, an effort or a protocol, so this also pins what the
  // route shows for them: 32768, null and "openai". The in_account flag is not part of the row.
  EXPECT_EQ(json::write_compact(choices["custom"]),
            R"([{"baseUrl":"https://a.test/v1","choice":"custom:ep1","contextLength":32768,"effort":null,)"
            R"("id":"ep1","model":"m","protocol":"openai"}])");

  const struct {
    const char* model;
    const char* name;
    bool hub_default;
    bool loaded;
    bool vision;
  } rows[] = {
      // In the runtime's order (the double lists by name).
      {"qwen3-vl:2b-instruct-q4_K_M", "Qwen3 Vision 2B Instruct", false, true, true},
      {"qwen3.5:0.8b", "Qwen3.5 0.8B", true, true, true},  // through "tessivar/active"
      {"qwen3.5:2b-q4_K_M:latest", "Qwen3.5 2B", false, false, true},
  };
  const Json& local = choices["local"];
  // Must stop the test on a mismatch, because the loop below indexes both lists by the same
  // position.
  ASSERT_EQ(local.size(), std::size(rows)) << local;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Json& row = local[i];
    EXPECT_EQ(row["model"], rows[i].model);
    EXPECT_EQ(row["choice"], std::string("local:") + rows[i].model);
    EXPECT_EQ(row["name"], rows[i].name) << rows[i].model;
    EXPECT_EQ(row["hubDefault"], rows[i].hub_default) << rows[i].model;
    EXPECT_EQ(row["loaded"], rows[i].loaded) << rows[i].model;
    EXPECT_EQ(row["vision"], rows[i].vision) << rows[i].model;
    EXPECT_TRUE(row["contextLength"].is_number_unsigned()) << row;
    EXPECT_TRUE(row["thinking"].is_boolean()) << row;
    // The eight members are the ones checked above, so a new member in the row fails here until
    // the test knows it.
    EXPECT_EQ(row.size(), 8u) << row;
  }
}

// Nothing is installed or started here. The route must still answer with all its sections, the
// local one empty, rather than with an error.
TEST_F(LlmModelRoutesTest, ChoicesWithoutARuntimeListNoLocalRows) {
  Json choices = get("/engine/v1/llm/choices");
  EXPECT_EQ(choices["local"], Json::array());
  EXPECT_EQ(choices["custom"], Json::array());
  EXPECT_EQ(choices.size(), 5u);
}

// A model whose need passes the limit above 32K: 2 GiB of weights, 64 KiB
// of full cache per token, on an 8 GiB GPU of which 1 GiB is taken.
class LlmSettingsTest : public LlmModelRoutesTest {
 protected:
  static constexpr const char* kModel = "qwen3.5:0.8b";
  void SetUp() override {
    // The total less the available memory is the 1 GiB that other programs hold in the warning
    // texts.
    run_with({{"models", models({kModel})},
              {"gpus", {{{"name", "GPU A"}, {"total", "8.0 GiB"}, {"available", "7.0 GiB"}}}}});
    set_active(kModel);
    // At 64K tokens the cache takes 65536 times 64 KiB, or 4 GiB. With 2 GiB of weights and the 1
    // GiB taken that is 7 of 8 GiB, or 87.5%. The expected warning says 107%, so the engine's
    // estimate counts more than this plain sum.
    seed_info(active_model::Info{.can_think = true,
                                 .max_context = 262144,
                                 .layout = active_model::KvLayout{65536, 0, 0},
                                 .weights = 2147483648u});
  }
  // What model-info.json holds for the model.
  void seed_info(active_model::Info info) {
    // Sets the facts in memory and then saves them, so that the file and the running engine agree.
    engine.state().models->set_info(kModel, std::move(info));
    active_model::save_model_info(*engine.state().models);
  }
  // Goes around the route and its memory check, which lets a test store a window that the route
  // would refuse.
  void save(active_model::ModelSettings settings) {
    active_model::Change change(*engine.state().models);
    change.record().settings[kModel] = settings;
    change.commit();
  }
  // Reads a copy of the saved record; no value means that the model has no settings of its own.
  std::optional<active_model::ModelSettings> stored() {
    auto saved = engine.state().models->copy_saved();
    auto it = saved.settings.find(kModel);
    if (it == saved.settings.end()) return std::nullopt;
    return it->second;
  }
};

// This warning can be overruled: the same window is accepted once the request carries
// "allowOverLimit":true.
constexpr const char* kWarnA64 =
    "A 64K window would fill 107% of your GPU A. The model can crash or slow down. Confirm the warning in Tessivar "
    "Hub > Settings > Models to use it anyway.";
// This one cannot be overruled. The request is refused even with the confirmation, and the text
// names a smaller window instead of offering one.
constexpr const char* kWarnB256 =
    "A 256K window would fill 296% of your GPU A (8.0 GB, other programs use 1.0 GB). Over 90% the model can "
    "crash. Pick 32K or smaller.";

TEST_F(LlmSettingsTest, WindowsAgainstTheMemory) {
  using active_model::ModelSettings;
  // Each value differs from what some accepted case stores, so a kept value can be told from a
  // reset one. Naming a window sets the third value back to false, while a request that changes
  // only the thinking keeps it. The last value is cleared by every accepted case.
  const ModelSettings before{32768, true, true, false, 65536};
  // The window is brought into range before it is judged: 1000 is raised to the floor of 4096, and
  // 4000000 is cut to the model's 262144, which then gets the same warning as 256K. 40000 is
  // stored as it is, without rounding to a step.
  const struct {
    const char* body;
    std::optional<ModelSettings> stored;  // none: refused with `warning`
    const char* warning;
  } cases[] = {
      {R"({"contextLength":1000})", ModelSettings{4096, true, false, false, std::nullopt}, ""},
      {R"({"contextLength":40000,"thinking":false})", ModelSettings{40000, false, false, false, std::nullopt}, ""},
      {R"({"thinking":false})", ModelSettings{32768, false, true, false, std::nullopt}, ""},  // noDraft kept
      {R"({"contextLength":65536})", std::nullopt, kWarnA64},
      {R"({"contextLength":65536,"allowOverLimit":false})", std::nullopt, kWarnA64},
      {R"({"contextLength":65536,"allowOverLimit":true})", ModelSettings{65536, true, false, true, std::nullopt}, ""},
      {R"({"contextLength":262144,"allowOverLimit":true})", std::nullopt, kWarnB256},
      {R"({"contextLength":4000000,"allowOverLimit":true})", std::nullopt, kWarnB256},  // cut to the longest
  };
  for (const auto& c : cases) {
    // Every case starts again from the same settings, so an accepted case cannot colour the next
    // one.
    save(before);
    auto sub = runtime::subscribe(engine.state().events);
    auto r = post("/engine/v1/llm/settings", c.body);
    if (!c.stored) {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.body, json::write_compact(Json{{"error", {{"code", "invalid_settings"}, {"message", c.warning}}}}))
          << c.body;
      // A refusal leaves the whole record as it was, including the last value that an accepted
      // request would clear.
      EXPECT_EQ(stored(), before) << c.body;
      EXPECT_TRUE(changed(sub).empty()) << c.body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    EXPECT_EQ(stored(), c.stored) << c.body;
    auto published = changed(sub);
    ASSERT_EQ(published.size(), 1u) << c.body;
    EXPECT_EQ(published[0], json::parse(r.body).value()) << c.body;
  }
}

// A window over the limit stays refused when only the thinking switch
// changes, unless the request confirms it.
TEST_F(LlmSettingsTest, KeptWindowOverTheLimitNeedsTheConfirmation) {
  // The fourth value says that the window was confirmed earlier. That does not carry over: the
  // request below must confirm it again, although it does not name the window.
  save({65536, false, true, true, std::nullopt});
  auto refused = post("/engine/v1/llm/settings", R"({"thinking":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("A 64K window would fill "), std::string::npos) << refused.body;
  EXPECT_EQ(post("/engine/v1/llm/settings", R"({"thinking":true,"allowOverLimit":true})").status, 200);
  // The window was not named, so the third value stays true, unlike in the cases that set a
  // window.
  EXPECT_EQ(stored(), (active_model::ModelSettings{65536, true, true, true, std::nullopt}));
}

TEST_F(LlmSettingsTest, WithoutFactsOnlyTheFloorHoldsAndThinkingStaysOff) {
  // Wipes the facts from SetUp. Without a longest window or a memory need there is nothing to cut
  // or refuse by, so 300000 passes although the seeded limit was 262144. Thinking is stored as off
  // even though the request turns it on.
  seed_info(active_model::Info{});
  auto r = post("/engine/v1/llm/settings", R"({"contextLength":300000,"thinking":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored(), (active_model::ModelSettings{300000, false, false, false, std::nullopt}));
  // The model's longest window lies below the floor here. 100000 is stored as 4096 and not as
  // 2048, so the floor wins over the model's limit.
  seed_info(active_model::Info{.can_think = true, .max_context = 2048});
  ASSERT_EQ(post("/engine/v1/llm/settings", R"({"contextLength":100000})").status, 200);
  EXPECT_EQ(stored()->context_length, 4096u);
}

TEST_F(LlmModelRoutesTest, SettingsNeedTheRuntimeThenAModel) {
  // The missing runtime is reported before the missing model, although both are missing at this
  // point.
  auto r = post("/engine/v1/llm/settings", "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body).value()["error"]["code"], "runtime_unavailable");
  // Now only the model is missing. The test uses the plain fixture because the settings one has
  // already picked a model in SetUp.
  run_with({{"models", models({"qwen3.5:0.8b"})}});
  EXPECT_EQ(post("/engine/v1/llm/settings", "{}").body,
            R"({"error":{"code":"invalid_settings","message":"Pick a model first."}})");
}

}  // namespace
}  // namespace tessivar::testing
