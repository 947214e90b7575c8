/*
 * Builds a model state by hand and checks the JSON that status_json makes of it, mostly as exact
 * text. Each test edits the saved record through change(), puts model facts and graphics memory
 * straight into the state with machine(), then calls report(). The facts and the memory live
 * beside the saved record, so a test can set or drop them without a commit. The expected numbers
 * follow from the arithmetic in machine(), and changing one of its figures changes the fit in
 * several tests.
 */
#include "active_model/report.hpp"
#include "active_model/state.hpp"
#include "json/value.hpp"
#include "support/fake_credential_store.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tessivar::active_model {
namespace {

struct ReportFixture : ::testing::Test {
  testing::TempHome home;  // no runtime log here: the memory stays as the test sets it
  testing::TempDir dir;
  // Shared with the state, so a test can add a key after loading and the next report sees it.
  std::shared_ptr<testing::FakeCredentialStore> store = std::make_shared<testing::FakeCredentialStore>();
  std::unique_ptr<ModelState> state = load_at_start(dir.path(), store);
  boost::asio::io_context io;

  // Without refresh: the report never asks the runtime.
  nlohmann::json report() { return *testing::run_coro(io, status_json(*state, false)); }
  // nlohmann::json keeps object keys sorted, so the expected strings list the members
  // alphabetically, not in the order of the saved file.
  std::string report_text() { return json::write_compact(report()); }

  void change(auto edit) {
    Change c(*state);
    edit(c.record());
    c.commit();
  }

  // A machine on which 4096 to 16384 fit and 32768 does not: the need is
  // 4e9 of weights, a window cache of 100000 bytes a token over 5120
  // cells, the fixed overhead and 4096 bytes a token; 1e9 held by others;
  // limit 0.9 x 6.82e9 = 6.138e9.
  void machine(const std::string& model, std::optional<std::uint32_t> max_context = 40960) {
    // The window cache holds no more than 5120 cells but fills only as far as the context is long.
    // At 4096 tokens it takes 4096 x 100000 = 409600000 bytes, so the need is 4000000000 +
    // 409600000 + 536870912 overhead + 4096 x 4096 = 4963248128. From 8192 on, the cache stays at
    // 512000000 and only the 4096 bytes a token still grow.
    state->set_info(model, Info{true, max_context, KvLayout{0, 100000, 5120}, 4000000000});
    state->set_runtime_memory(GpuMemory{"NVIDIA GeForce RTX 4090", 6820000000, 1000000000});
  }
};

// With no active model, the local view shrinks to its model member, and the top level has no
// length, thinking or fit keys.
TEST_F(ReportFixture, FreshState) {
  EXPECT_EQ(report_text(),
            R"({"activeCustom":null,"alias":"tessivar/active","appDefaults":{},"custom":null,"customAccess":null,)"
            R"("customs":[],"local":{"model":null},"model":null,"source":"local"})");
}

TEST_F(ReportFixture, EveryMemberSet) {
  change([](Saved& s) {
    s.active = "qwen3:8b";
    // In order: context length, thinking, draft off, over the limit, and the length it was
    // reverted from.
    s.settings["qwen3:8b"] = ModelSettings{131072, true, false, true, 65536};
    s.source = ModelSource::Custom;
    s.customs = {
        CustomEndpoint{"a1", "https://api.one.example/v1", "gpt-x", 65536, Protocol::OpenAi, "high", true},
        CustomEndpoint{"b2", "https://api.two.example", "claude-y", 32768, Protocol::Anthropic, std::nullopt, false}};
    s.active_custom = "a1";
    s.app_defaults["darovo"] = AppChoice{records::ChoiceLocal{"qwen3:8b"}, "low"};
    s.custom_access = "approved";
    // Copies the endpoint named by active_custom into s.custom.
    normalize(s);
  });
  // The key is filed under the origin, without the /v1 of the base URL. That is enough for a1 to
  // report hasKey true, while b2 has no entry and reports false.
  ASSERT_TRUE(store->set("Tessivar Engine", "custom-endpoint-key:https://api.one.example", "sk-1"));
  // After the 1e9 held by others, 5.138e9 is left under the limit. 16384 needs 5115979776 and is
  // the longest safe length; 32768 needs 5183088640, too much for the limit but still within the
  // card, so it is risky. 65536 would pass the trained 40960 and is not offered.
  machine("qwen3:8b");

  const std::string a1 =
      R"({"baseUrl":"https://api.one.example/v1","contextLength":65536,"effort":"high","hasKey":true,"id":"a1",)"
      R"("inAccount":true,"model":"gpt-x","protocol":"openai"})";
  const std::string b2 =
      R"({"baseUrl":"https://api.two.example","contextLength":32768,"effort":null,"hasKey":false,"id":"b2",)"
      R"("inAccount":false,"model":"claude-y","protocol":"anthropic"})";
  // Saved 131072 over the limit: cut by maxContext to 40960, then by the
  // allowed length 32768.
  const std::string local =
      R"({"canThink":true,"contextLength":32768,"fit":{"gpu":"NVIDIA GeForce RTX 4090","limitPercent":90,)"
      R"("maxSafe":16384,"options":[)"
      R"({"allowed":true,"contextLength":4096,"need":4963248128,"percent":87,"risky":false},)"
      R"({"allowed":true,"contextLength":8192,"need":5082425344,"percent":89,"risky":false},)"
      R"({"allowed":true,"contextLength":16384,"need":5115979776,"percent":90,"risky":false},)"
      R"({"allowed":false,"contextLength":32768,"need":5183088640,"percent":91,"risky":true}],)"
      R"("other":1000000000,"riskyMax":32768,"total":6820000000},"maxContext":40960,"model":"qwen3:8b",)"
      R"("overLimit":true,"revertedFrom":65536,"savedContextLength":131072,"thinking":true})";
  // The top level describes endpoint a1, so it has no fit and reports thinking false although the
  // local model thinks. In the fit, percent counts the memory of others too: (4963248128 +
  // 1000000000) / 6820000000 is 87.4, shown as 87.
  EXPECT_EQ(report_text(), R"({"activeCustom":"a1","alias":"tessivar/active",)"
                           R"("appDefaults":{"darovo":{"choice":{"kind":"local","model":"qwen3:8b"},"effort":"low"}},)"
                           R"("canThink":false,"contextLength":65536,"custom":)" +
                               a1 + R"(,"customAccess":"approved","customs":[)" + a1 + "," + b2 +
                               R"(],"effort":"high","local":)" + local +
                               R"(,"maxContext":null,"model":"gpt-x","source":"custom","thinking":false})");

  // Source local with an endpoint named: the local view answers, the
  // endpoint is still reported.
  change([](Saved& s) { s.source = ModelSource::Local; });
  nlohmann::json r = report();
  EXPECT_EQ(r["model"], "qwen3:8b");
  EXPECT_EQ(r["contextLength"], 32768);
  EXPECT_EQ(r["fit"], r["local"]["fit"]);
  EXPECT_EQ(r["source"], "local");
  EXPECT_EQ(r["activeCustom"], "a1");
  EXPECT_EQ(r["custom"]["id"], "a1");
}

TEST_F(ReportFixture, CustomSourceWithoutEndpointShowsTheLocalView) {
  change([](Saved& s) { s.source = ModelSource::Custom; });
  nlohmann::json r = report();
  EXPECT_EQ(r["source"], "custom");
  EXPECT_TRUE(r["model"].is_null());
  EXPECT_TRUE(r["custom"].is_null());
  EXPECT_TRUE(r["activeCustom"].is_null());
  EXPECT_EQ(r["local"], (nlohmann::json{{"model", nullptr}}));
}

TEST_F(ReportFixture, LocalViewWithoutFacts) {
  // No settings entry is saved for the model, so both lengths show the default of 32768.
  change([](Saved& s) { s.active = "m"; });
  // No facts cached and no refresh: nothing is known, nothing is cut.
  EXPECT_EQ(json::write_compact(report()["local"]),
            R"({"canThink":false,"contextLength":32768,"fit":null,"maxContext":null,"model":"m",)"
            R"("overLimit":false,"revertedFrom":null,"savedContextLength":32768,"thinking":false})");
}

// A fit needs the cache layout, the weights and the graphics memory together; each case removes
// just one of them.
TEST_F(ReportFixture, WhatTakesTheFitAway) {
  struct Case {
    const char* name;
    std::function<void(ModelState&)> edit;
  };
  const Case cases[] = {
      {"no layout",
       [](ModelState& s) {
         s.set_info("m", Info{true, 40960, std::nullopt, 4000000000});
       }},
      {"no weights",
       [](ModelState& s) {
         s.set_info("m", Info{true, 40960, KvLayout{0, 100000, 5120}, std::nullopt});
       }},
      {"no memory", [](ModelState& s) { s.set_runtime_memory(std::nullopt); }},
  };
  change([](Saved& s) {
    s.active = "m";
    s.settings["m"] = ModelSettings{131072, true, false, false, std::nullopt};
  });
  for (const Case& c : cases) {
    // Puts all the facts back, since the edit of the round before is still in the state.
    machine("m");
    c.edit(*state);
    nlohmann::json local = report()["local"];
    EXPECT_TRUE(local["fit"].is_null()) << c.name;
    // The other keys stay; without a fit only maxContext cuts the length.
    EXPECT_EQ(local["contextLength"], 40960) << c.name;
    EXPECT_EQ(local["savedContextLength"], 131072) << c.name;
    EXPECT_EQ(local["thinking"], true) << c.name;
  }
}

// The saved wish to think stays in the record, but the report shows it only when the model is able
// to.
TEST_F(ReportFixture, ThinkingNeedsAModelThatCanThink) {
  change([](Saved& s) {
    s.active = "m";
    s.settings["m"] = ModelSettings{8192, true, false, false, std::nullopt};
  });
  state->set_info("m", Info{false, std::nullopt, std::nullopt, std::nullopt});
  nlohmann::json local = report()["local"];
  EXPECT_EQ(local["thinking"], false);
  EXPECT_EQ(local["canThink"], false);
}

TEST_F(ReportFixture, ShortTrainedContextHasNoOptions) {
  change([](Saved& s) { s.active = "m"; });
  // The shortest length on offer is 4096, more than this model was trained for, so the list is
  // empty. The default length of 32768 is cut to 2048.
  machine("m", 2048);
  nlohmann::json local = report()["local"];
  EXPECT_EQ(local["fit"]["options"], nlohmann::json::array());
  EXPECT_EQ(local["fit"]["riskyMax"], local["fit"]["maxSafe"]);
  EXPECT_EQ(local["contextLength"], 2048);
}

}  // namespace
}  // namespace tessivar::active_model
