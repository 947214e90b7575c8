// The runtime routes against the fake runtime on the runtime's own port:
// the model list as the apps see it, the delete with its events, and the
// start route.
#include "runtime_api/runtime_api.hpp"

#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "doubles/fake_runtime.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "storage/moving.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;

// A body that is not JSON becomes null, so a broken reply shows up as a failed comparison in the
// test that asked, with that body's values missing.
Json parsed(const std::string& body) {
  auto v = json::parse(body);
  return v ? *v : Json();
}

// Each test gets its own engine and a fake runtime that it scripts through a scenario file. A test
// calls the engine's routes, then checks up to three places: the reply, the events on the engine's
// bus, and what the fake was asked or still has loaded. The fake is not started here, because some
// tests need the time before a runtime exists.
class RuntimeRoutesTest : public ::testing::Test {
 protected:
  // The call carries the "hub" client's secret and leaves headers and body empty, since the routes
  // tested here take their input from the method and the path.
  HttpReply call(const std::string& method, const std::string& target) {
    return engine.call(RequestSpec{method, target, secret, {}, {}, {}});
  }
  // Writes the choice straight into the engine's model state, and nullopt clears it. Tests that
  // count events call this before they subscribe, so the commit cannot add to what they count.
  void set_active(std::optional<std::string> model) {
    active_model::Change change(*engine.state().models);
    change.record().active = std::move(model);
    change.commit();
  }
  // Takes what is queued now and does not wait. An event therefore has to be published by the time
  // the route's reply is back, and a second call on the same subscription sees just what came
  // later. Items that hold something other than an EngineEvent are dropped.
  static std::vector<runtime::EngineEvent> events(runtime::EventSubscription& sub) {
    std::vector<runtime::EngineEvent> out;
    while (auto next = sub.try_read())
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next)) out.push_back(std::move(*e));
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<runtime::EngineEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
  // This form empties the subscription. A test that needs the events' data as well reads them once
  // with events() and passes that vector to the other form.
  static std::vector<std::string> kinds(runtime::EventSubscription& sub) { return kinds(events(sub)); }
  // The names the runtime lists as loaded now.
  Json loaded_now() {
    // Starts as an array, so that "nothing loaded" equals Json::array() and not null. An answer
    // without "models" gives the loop nothing to visit and yields the same empty array.
    Json names = Json::array();
    auto reply = call_runtime("/api/ps");
    for (const auto& m : reply["models"]) names.push_back(m["name"]);
    return names;
  }
  static Json call_runtime(const std::string& path) {
    // Asks the runtime directly, past the engine, so the answer is the runtime's own view and not
    // what the engine believes after an unload.
    net::HttpRequest request;
    request.url = ollama::base_url() + path;
    boost::asio::io_context io;
    auto client = net::ClientBuilder().build(io.get_executor());
    if (!client) return Json();
    auto reply = run_coro(io, client->send(std::move(request)));
    // The outer test is for a coroutine that finished, the inner one for a request that succeeded.
    // If either fails the result is null.
    return reply && *reply ? parsed((*reply)->body) : Json();
  }

  // The order of these members matters: the secret and the fake are made from the engine, and the
  // environment variable from the fake's scenario path. They are destroyed in reverse, so the
  // variable is handled first and the engine goes last.
  TestEngine engine;
  std::string secret = engine.add_client("hub");
  FakeRuntime fake{engine.home()};
  ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, fake.scenario_path().string()};
};

// One model object as the route writes it, with the given members changed.
Json model(const std::string& name, Json changes = Json::object()) {
  // These are the values for a runtime entry that has nothing but a name. An unknown size is 0
  // while the other unknown details are null, and "vram" stays null as long as the model is not
  // loaded.
  Json m = {{"active", false},          {"family", nullptr},       {"inCatalog", false},
            {"loaded", false},          {"modifiedAt", nullptr},   {"name", name},
            {"parameterSize", nullptr}, {"quantization", nullptr}, {"size", 0},
            {"vram", nullptr}};
  // Replaces member by member, so model("m", {{"vram", 3}}) still has "loaded" false and "size" 0.
  // A case must name each member that differs.
  m.update(changes);
  return m;
}

// Each case scripts the runtime's two lists, installed and loaded, and compares the whole reply,
// so a member too many fails as surely as a wrong one.
TEST_F(RuntimeRoutesTest, ModelListTable) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  // The double answers before the engine asks, so the engine keeps it.
  ASSERT_TRUE(fake.start());
  // The body is passed as text and not as Json, because some cases must serve an answer that does
  // not parse.
  auto answer = [](const char* path, int status, std::string body) {
    return Json{{"path", path}, {"status", status}, {"body", std::move(body)}};
  };
  auto tags = [&](Json models) { return answer("/api/tags", 200, json::write_compact({{"models", models}})); };
  auto ps = [&](Json models) { return answer("/api/ps", 200, json::write_compact({{"models", models}})); };
  const Json none = Json::array();
  // Going through a vector guarantees an array. Bare braces do not: nlohmann turns a list of
  // string-led pairs into an object, and braces around a single value may be read as that value.
  auto list = [](std::initializer_list<Json> items) { return Json(std::vector<Json>(items)); };
  // A model counts as loaded under its own name or under an engine-made one: "qwen3:8b" takes its
  // 7 bytes of vram from "tessivar/s-qwen3-8b", and the active "m" takes 9 from
  // "tessivar/active:latest". Entries without a name and entries that are no object are dropped,
  // and a size given as text reads as 0. What makes the list fail is a tags body that is not JSON,
  // not the status: a 500 with a JSON error still gives 200 and an empty list.
  const struct {
    const char* name;
    std::optional<std::string> active;
    Json replies;
    int status;
    Json models;  // the reply's "models", or for 503 its message
  } cases[] = {
      {"engine-made models are hidden, names in other case are not",
       std::nullopt,
       {tags({{{"name", "tessivar/active"}}, {{"name", "tessivar/s-m"}}, {{"name", "Tessivar/x"}}}), ps(none)},
       200,
       list({model("Tessivar/x")})},
      {"loaded only under its session name",
       std::nullopt,
       {tags({{{"name", "qwen3:8b"}, {"size", 5}}}), ps({{{"name", "tessivar/s-qwen3-8b"}, {"size_vram", 7}}})},
       200,
       list({model("qwen3:8b", {{"size", 5}, {"loaded", true}, {"vram", 7}})})},
      {"the active model's runtime copy is loaded under :latest",
       "m",
       {tags({{{"name", "m"}}, {{"name", "tessivar/active:latest"}}}),
        ps({{{"name", "tessivar/active:latest"}, {"size_vram", 9}}})},
       200,
       list({model("m", {{"active", true}, {"loaded", true}, {"vram", 9}})})},
      {"the active model's runtime copy is listed but not loaded",
       "m:latest",
       {tags({{{"name", "m"}}, {{"name", "tessivar/active"}}}), ps({{{"name", "m"}, {"size_vram", 3}}})},
       200,
       list({model("m", {{"active", true}, {"loaded", true}, {"vram", 3}})})},
      {"details missing, a size as text, a loaded entry without size_vram",
       "other",
       {tags({{{"name", "a"}, {"size", "12"}},
              {{"name", "b"},
               {"size", 3},
               {"modified_at", "2026-02-03T04:05:06Z"},
               {"details", {{"family", "qwen3"}, {"parameter_size", "8.2B"}, {"quantization_level", "Q4_K_M"}}}},
              {{"size", 1}},
              "not an object"}),
        ps({{{"name", "b"}}})},
       200,
       list({model("a"), model("b", {{"size", 3},
                                     {"modifiedAt", "2026-02-03T04:05:06Z"},
                                     {"family", "qwen3"},
                                     {"parameterSize", "8.2B"},
                                     {"quantization", "Q4_K_M"},
                                     {"loaded", true},
                                     {"vram", 0}})})},
      {"a loaded list that is not JSON loads nothing",
       std::nullopt,
       {tags({{{"name", "a"}}}), answer("/api/ps", 200, "not json")},
       200,
       list({model("a")})},
      {"a tags error without models is an empty list",
       std::nullopt,
       {answer("/api/tags", 500, R"({"error":"busy"})"), ps(none)},
       200,
       none},
      {"catalog models are marked",
       std::nullopt,
       {tags({{{"name", "qwen3.5:0.8b"}}, {{"name", "qwen3.5:0.8b-extra"}}}), ps(none)},
       200,
       list({model("qwen3.5:0.8b", {{"inCatalog", true}}), model("qwen3.5:0.8b-extra")})},
      {"tags that are not JSON", std::nullopt, list({answer("/api/tags", 200, "<html>")}), 503, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine lives through the whole table, so each case has to set or clear the choice the
    // one before it left.
    set_active(c.active);
    // The fake keeps running between cases, and the new replies reach it through the scenario file
    // without a restart.
    fake.write_scenario({{"replies", c.replies}});
    auto reply = call("GET", "/engine/v1/models");
    ASSERT_EQ(reply.status, c.status) << reply.body;
    Json body = parsed(reply.body);
    // A 503 has no model list to compare. Its message must be there, but its words are left open.
    if (c.status == 503) {
      EXPECT_EQ(body["error"]["code"], "runtime_unavailable");
      EXPECT_FALSE(body["error"]["message"].get<std::string>().empty());
      continue;
    }
    EXPECT_EQ(body, Json({{"models", c.models}, {"runtimeInstalled", true}}));
  }
  EXPECT_TRUE(fake.starts().size() == 1u);  // the test's own start only
}

// The active model and the one in the path differ by ":latest" in both directions, and both must
// count as the same model. Deleting it then has three effects: the saved choice is cleared, the
// runtime copy goes too, and two events are published.
TEST_F(RuntimeRoutesTest, DeletingTheActiveModelClearsTheChoiceAndItsRuntimeCopy) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  const std::pair<const char*, const char*> cases[] = {{"m:latest", "m"}, {"m", "m:latest"}};
  for (const auto& [active, deleted] : cases) {
    SCOPED_TRACE(deleted);
    // The case before has deleted these models, so the fake is stopped and started again with a
    // full list.
    fake.stop();
    fake.write_scenario({{"models", {{{"name", "m:latest"}}, {{"name", "tessivar/active"}}}}});
    ASSERT_TRUE(fake.start());
    // The count of deletes below must hold this case's requests alone.
    fake.clear_requests();
    set_active(active);
    auto sub = runtime::subscribe(engine.state().events);

    auto reply = call("DELETE", std::string("/engine/v1/models/") + deleted);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(parsed(reply.body), Json({{"deleted", true}}));
    auto published = events(sub);
    // The order is part of the contract: a listener that reacts to "model.deleted" has already
    // been told that no local model is chosen.
    ASSERT_EQ(kinds(published), (std::vector<std::string>{"llm.changed", "model.deleted"}));
    // The status shows the choice already cleared.
    EXPECT_EQ(published[0].data["local"], Json({{"model", nullptr}}));
    EXPECT_FALSE(published[0].data.contains("inCatalog"));
    // The event repeats the name as the caller spelled it, with no ":latest" added or removed.
    EXPECT_EQ(published[1].data, Json({{"name", deleted}}));
    EXPECT_EQ(active_model::active_local_model(*engine.state().models), std::nullopt);
    // The check before this one reads the engine's memory. This one reads the file, so the cleared
    // choice would also survive a restart.
    auto saved = active_model::read_saved(slurp(engine.state().models->llm_path));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->active, std::nullopt);
    auto deletes = fake.requests("/api/delete");
    // The model itself is deleted first and the engine's own copy of it second.
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(parsed(deletes[0].body), Json({{"model", deleted}}));
    EXPECT_EQ(parsed(deletes[1].body), Json({{"model", "tessivar/active"}}));
  }
}

TEST_F(RuntimeRoutesTest, DeletingAnotherModelLeavesTheChoiceAlone) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  fake.write_scenario({{"models", {{{"name", "m"}}, {{"name", "other"}}, {{"name", "tessivar/active"}}}}});
  ASSERT_TRUE(fake.start());
  set_active("m");
  auto sub = runtime::subscribe(engine.state().events);

  auto reply = call("DELETE", "/engine/v1/models/other");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // No "llm.changed" here, because the choice did not move.
  EXPECT_EQ(kinds(sub), (std::vector<std::string>{"model.deleted"}));
  EXPECT_EQ(active_model::active_local_model(*engine.state().models), "m");
  // One request means "tessivar/active" was left in place: it belongs to "m", which is still
  // active.
  EXPECT_EQ(fake.requests("/api/delete").size(), 1u);
}

// The message is the runtime's own when its answer is JSON with an "error" text, and the engine's
// otherwise. The runtime's status is not passed on: 500 and 409 both reach the caller as 400.
TEST_F(RuntimeRoutesTest, DeleteFailuresCarryTheRuntimesTextOrOurs) {
  // Neither installed nor running.
  auto missing = call("DELETE", "/engine/v1/models/m");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(parsed(missing.body)["error"],
            Json({{"code", "delete_failed"}, {"message", "The local runtime is not installed."}}));

  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  ASSERT_TRUE(fake.start());
  // The first case uses the fake's own answer for a name it does not list. The second has a body
  // that is plain text, so the engine's sentence stands in. The third has a JSON error, which is
  // passed on word for word.
  const std::pair<Json, std::string> cases[] = {
      {{{"models", {{{"name", "m"}}}}}, "model 'gone' not found"},
      {{{"replies", {{{"path", "/api/delete"}, {"status", 500}, {"body", "internal"}}}}},
       "Could not delete the model."},
      {{{"replies", {{{"path", "/api/delete"}, {"status", 409}, {"body", R"({"error":"in use"})"}}}}}, "in use"},
  };
  for (const auto& [scenario, message] : cases) {
    fake.write_scenario(scenario);
    auto sub = runtime::subscribe(engine.state().events);
    auto reply = call("DELETE", "/engine/v1/models/gone");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(parsed(reply.body)["error"], Json({{"code", "delete_failed"}, {"message", message}}));
    // A failed delete publishes nothing, so no app drops a model that is still there.
    EXPECT_TRUE(kinds(sub).empty());
  }
}

// Which loaded models one model's unload takes, ":latest" on either side.
TEST_F(RuntimeRoutesTest, UnloadingAModelTakesItsRuntimeCopies) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  // With "m:latest" active, unloading "m" takes "m", "tessivar/active" and "tessivar/s-m" and
  // leaves "x". With "other" active, "tessivar/active" is a copy of that model, so it stays.
  const Json all = {"m", "tessivar/active", "tessivar/s-m", "x"};
  const struct {
    const char* id;
    std::optional<std::string> active;
    Json loaded;
    bool unloaded;
    Json left;
  } cases[] = {
      {"m", std::nullopt, {"m:latest"}, true, Json::array()},
      {"n:latest", std::nullopt, {"n"}, true, Json::array()},
      {"m", "m:latest", all, true, {"x"}},
      {"m", "other", all, true, {"tessivar/active", "x"}},
      {"m", std::nullopt, {"x"}, false, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " active " + c.active.value_or("none") + " " + c.loaded.dump());
    fake.stop();
    Json models = Json::array();
    // The fake lists each loaded model as installed too, so both of its lists agree.
    for (const auto& name : c.loaded) models.push_back({{"name", name}});
    fake.write_scenario({{"models", models}, {"loaded", c.loaded}});
    ASSERT_TRUE(fake.start());
    set_active(c.active);
    auto sub = runtime::subscribe(engine.state().events);

    auto reply = call("POST", std::string("/engine/v1/models/") + c.id + "/unload");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(parsed(reply.body), Json({{"unloaded", c.unloaded}}));
    auto published = events(sub);
    // The event is published even in the last case, where nothing was loaded and the reply says
    // "unloaded" is false.
    ASSERT_EQ(kinds(published), std::vector<std::string>{"model.unloaded"});
    // The name is the one in the path, so "n:latest" is reported although the runtime calls it
    // "n".
    EXPECT_EQ(published[0].data, Json({{"name", c.id}}));
    EXPECT_EQ(loaded_now(), c.left);
  }
}

TEST_F(RuntimeRoutesTest, UnloadsWithoutARuntimeAndFailuresCarryItsText) {
  // Nothing answers: nothing to unload, and nothing is started.
  EXPECT_EQ(parsed(call("POST", "/engine/v1/runtime/unload").body), Json({{"unloaded", true}}));
  // For a single model the answer is false when nothing was loaded, while the unload of everything
  // above answers true. Both are a 200.
  auto none = call("POST", "/engine/v1/models/m/unload");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(parsed(none.body), Json({{"unloaded", false}}));

  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  fake.write_scenario({{"models", {{{"name", "m"}}, {{"name", "x"}}}}, {"loaded", {"m", "x"}}});
  ASSERT_TRUE(fake.start());
  auto all = call("POST", "/engine/v1/runtime/unload");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(parsed(all.body), Json({{"unloaded", true}}));
  EXPECT_EQ(loaded_now(), Json::array());

  // The unload just done emptied the loaded list, so the fake is started again with "m" loaded.
  fake.stop();
  // An unload goes through the runtime's generate path, so one scripted failure there makes both
  // routes fail.
  fake.write_scenario({{"models", {{{"name", "m"}}}},
                       {"loaded", {"m"}},
                       {"replies", {{{"path", "/api/generate"}, {"status", 500}, {"body", R"({"error":"busy"})"}}}}});
  ASSERT_TRUE(fake.start());
  for (const char* target : {"/engine/v1/runtime/unload", "/engine/v1/models/m/unload"}) {
    auto sub = runtime::subscribe(engine.state().events);
    auto refused = call("POST", target);
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_EQ(parsed(refused.body)["error"], Json({{"code", "unload_failed"}, {"message", "busy"}})) << target;
    EXPECT_TRUE(kinds(sub).empty());
  }
}

TEST_F(RuntimeRoutesTest, StartRouteStartsOnceAndRefusesDuringAMove) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  // The second round finds the runtime already up and must give the same reply without a second
  // process.
  for (int i = 0; i < 2; ++i) {
    auto reply = call("POST", "/engine/v1/runtime/start");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(parsed(reply.body), Json({{"running", true}}));
  }
  EXPECT_EQ(fake.starts().size(), 1u);

  // The claim is held across the request. The refusal comes although the runtime is still running
  // from the loop above, so the move is checked before the answer "already running" is given.
  auto moving = engine.state().data_move->claim();
  auto refused = call("POST", "/engine/v1/runtime/start");
  moving.reset();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(parsed(refused.body)["error"],
            Json({{"code", "runtime_unavailable"}, {"message", storage::kMovingMessage}}));
}

}  // namespace
}  // namespace tessivar::testing
