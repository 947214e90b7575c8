// The model choice routes against the fake runtime on the runtime's own
// port: picking the active model with its preparation, the choices list and
// the model settings.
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

class LlmModelRoutesTest : public ::testing::Test {
 protected:
  HttpReply post(const std::string& target, std::string body) {
    return engine.call(
        RequestSpec{"POST", target, secret, {{"Content-Type", "application/json"}}, std::move(body), {}});
  }
  Json get(const std::string& target) { return json::parse(engine.get(target, secret).body).value(); }
  std::vector<Json> changed(runtime::EventSubscription& sub) {
    std::vector<Json> out;
    while (auto next = sub.try_read()) {
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next); e && e->kind == "llm.changed") out.push_back(e->data);
    }
    return out;
  }
  std::optional<std::string> active() { return active_model::active_local_model(*engine.state().models); }
  void set_active(std::optional<std::string> model) {
    active_model::Change change(*engine.state().models);
    change.record().active = std::move(model);
    change.commit();
  }
  // Installs the fake as the runtime program, with these models, and starts it.
  void run_with(Json scenario) {
    fake.write_scenario(std::move(scenario));
    ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
    ASSERT_TRUE(fake.start());
  }
  static Json models(std::initializer_list<const char*> names) {
    Json list = Json::array();
    for (const char* n : names) list.push_back({{"name", n}, {"size", 1000}});
    return list;
  }

  TestEngine engine;
  std::string secret = engine.add_client("shellet");
  FakeRuntime fake{engine.home()};
  ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, fake.scenario_path().string()};
};

// ":latest" both ways: the installed name is stored, not the request's.
TEST_F(LlmModelRoutesTest, ActiveModelStoresTheInstalledNameAndAnnouncesTheReply) {
  run_with({{"models", models({"qwen3.5:0.8b:latest", "qwen3.5:2b-q4_K_M", "tessivar/active"})}});
  auto sub = runtime::subscribe(engine.state().events);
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
    ASSERT_EQ(published.size(), 1u) << c.body;
    EXPECT_EQ(published[0], reply) << c.body;
  }
  // The preparation made the runtime's copy of the model.
  EXPECT_FALSE(fake.requests("/api/create").empty());
}

TEST_F(LlmModelRoutesTest, ActiveModelRefusalsChangeNothing) {
  // Installed but never started: the catalog refusal comes first.
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  fake.write_scenario({{"models", models({"other:1b", "tessivar/s-qwen3-5-4b-q4-k-m"})}});
  set_active("qwen3.5:0.8b");
  auto sub = runtime::subscribe(engine.state().events);
  auto not_in_catalog = post("/engine/v1/llm/active", R"({"model":"other:1b"})");
  EXPECT_EQ(not_in_catalog.status, 403);
  EXPECT_EQ(not_in_catalog.body,
            R"({"error":{"code":"not_in_catalog","message":"Only models from the Tessivar catalog can be used."}})");
  EXPECT_EQ(post("/engine/v1/llm/active", R"({"model":""})").status, 403);
  EXPECT_TRUE(fake.starts().empty());

  auto not_installed = post("/engine/v1/llm/active", R"({"model":"qwen3.5:4b-q4_K_M"})");
  EXPECT_EQ(not_installed.status, 400);
  EXPECT_EQ(not_installed.body,
            R"({"error":{"code":"invalid_model","message":"This model is not on this computer. Download it first."}})");
  EXPECT_EQ(active(), "qwen3.5:0.8b");
  EXPECT_TRUE(changed(sub).empty());
}

// The change is stored before the preparation; when that fails the reply
// is 502 and listeners still learn the new active model.
TEST_F(LlmModelRoutesTest, FailedPreparationKeepsTheModelAndAnnouncesIt) {
  run_with({{"models", models({"qwen3.5:0.8b"})},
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
  run_with({{"models", models({"other:1b", "qwen3.5:2b-q4_K_M:latest", "tessivar/active", "qwen3.5:0.8b",
                               "qwen3-vl:2b-instruct-q4_K_M"})},
            {"loaded", {"tessivar/active", "qwen3-vl:2b-instruct-q4_K_M"}}});
  {
    active_model::Change change(*engine.state().models);
    change.record().active = "qwen3.5:0.8b";
    change.record().customs.push_back(active_model::CustomEndpoint{
        .id = "ep1", .base_url = "https://a.test/v1", .model = "m", .in_account = true});
    change.commit();
  }
  Json choices = get("/engine/v1/llm/choices");
  EXPECT_EQ(choices["efforts"], Json({"off", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(choices["hosted"], Json({{"models", Json::array()}, {"open", false}}));
  EXPECT_EQ(choices["appDefaults"], Json::object());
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
    EXPECT_EQ(row.size(), 8u) << row;
  }
}

TEST_F(LlmModelRoutesTest, ChoicesWithoutARuntimeListNoLocalRows) {
  Json choices = get("/engine/v1/llm/choices");
  EXPECT_EQ(choices["local"], Json::array());
  EXPECT_EQ(choices["custom"], Json::array());
  EXPECT_EQ(choices.size(), 5u);
}

}  // namespace
}  // namespace tessivar::testing
