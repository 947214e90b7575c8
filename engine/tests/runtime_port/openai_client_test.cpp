// The official openai npm client (pinned in tests/clients) against the real
// engine and the fake runtime: node runs the client's script and its exit
// code is the verdict.
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "doubles/fake_runtime.hpp"
#include "ollama/supervisor.hpp"
#include "paths/paths.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tessivar::testing {
namespace {

using doubles::FakeRuntime;

TEST(OpenAiClient, ChatCompletionsWholeStreamedAndRefused) {
  const std::filesystem::path clients = TESSIVAR_CLIENTS_DIR;
  if (!std::filesystem::exists(clients / "node_modules" / "openai"))
    GTEST_SKIP() << "run scripts/setup first: it installs the test clients with npm ci";
  TestEngine engine;
  std::string secret = engine.add_client("quodex");
  FakeRuntime fake{engine.home()};
  ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, fake.scenario_path().string()};
  fake.write_scenario({{"models", nlohmann::json::array({{{"name", "qwen3.5:0.8b"}, {"size", 1000}}})}});
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  ASSERT_TRUE(fake.start());
  {
    active_model::Change change(*engine.state().models);
    change.record().active = "qwen3.5:0.8b";
    change.commit();
  }

  auto run = run_node(clients, "openai_client.mjs",
                      {{"TESSIVAR_PORT", std::to_string(engine.port())}, {"TESSIVAR_SECRET", secret}});
  EXPECT_TRUE(run.ok) << run.out;
  EXPECT_NE(run.out.find("openai client: ok"), std::string::npos) << run.out;
  // Three answers booked, the refusal not.
  EXPECT_EQ(usage::view(*engine.state().usage)["rows"][0]["requests"], 3);
  ollama::stop_runtime(*engine.state().runtime);
}

}  // namespace
}  // namespace tessivar::testing
