/*
 * Checks the reply of the engine's model status route, first as exact bytes on an untouched
 * engine, then for its inCatalog member as the active local model changes. The second test sets
 * the model directly in the engine's state and reads it back over HTTP, with one engine serving
 * every case in turn.
 */
#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "json/value.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessivar::testing {
namespace {

TEST(LlmStatusRoute, FreshEngineReplyByteForByte) {
  TestEngine engine;
  auto secret = engine.add_client("shellet");
  auto r = engine.get("/engine/v1/llm", secret);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"activeCustom":null,"alias":"tessivar/active","appDefaults":{},"custom":null,"customAccess":null,)"
            R"("customs":[],"local":{"model":null},"model":null,"source":"local"})");
}

// Through the route: ":latest" added to a catalog tag still matches (the
// catalog itself holds only fixed tags), and the flag is there only while a
// local model is active.
TEST(LlmStatusRoute, InCatalogFlag) {
  TestEngine engine;
  auto secret = engine.add_client("shellet");
  struct Case {
    std::optional<std::string> active;
    std::optional<bool> in_catalog;
  };
  // The last tag shares its beginning with a catalog tag, so a match by prefix alone would fail
  // here.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"qwen3.5:0.8b", true},
      {"qwen3.5:0.8b:latest", true},
      {"qwen3.5:0.8b-custom", false},
  };
  for (const Case& c : cases) {
    // The chosen model is also passed as installed; with none active the list stays empty.
    std::vector<std::string> installed;
    if (c.active) installed.push_back(*c.active);
    ASSERT_TRUE(active_model::set_active_local(*engine.state().models, c.active, installed));
    auto status = json::parse(engine.get("/engine/v1/llm", secret).body).value();
    std::string what = c.active.value_or("none");
    if (c.in_catalog) {
      EXPECT_EQ(status["inCatalog"], *c.in_catalog) << what;
    } else {
      // Asks contains, since indexing a non-const json object would insert the missing key as
      // null.
      EXPECT_FALSE(status.contains("inCatalog")) << what;
      EXPECT_EQ(status["local"], nlohmann::json({{"model", nullptr}})) << what;
    }
  }
}

}  // namespace
}  // namespace tessivar::testing
