// Clearing the GPU for a switch of work and on request, and the GPU
// status estimate that asks the runtime, against the fake runtime on the
// runtime's own port.
#include "road/gpu_switch.hpp"
#include "gpu_api/gpu_api.hpp"

#include "api/app_state.hpp"
#include "doubles/fake_runtime.hpp"
#include "json/value.hpp"
#include "ollama/ollama.hpp"
#include "pallex/image_runtime.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "support/run_coro.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;

// Frees the GPU through road::free_gpu_for_switch and through the engine's routes, with a fake
// runtime answering on the port the engine asks. The fixture builds a scenario, starts the fake
// and forgets the requests made so far, so that a test counts what its own action sent. Effects
// are read from outside the code under test: the /api/generate requests, the text of engine.log,
// published events and reply bodies. The short timing here keeps the case of models that stay well
// inside the ten seconds that run_switch allows.
constexpr ollama::UnloadTiming kQuick{std::chrono::milliseconds(200), std::chrono::milliseconds(50)};

// Yields true once the switch has returned, which gives run_switch a value to tell a finished
// switch from one that ran out of time.
boost::asio::awaitable<bool> switch_from(api::AppState& state, std::optional<gpu::GpuKind> from) {
  co_await road::free_gpu_for_switch(state, from, kQuick);
  co_return true;
}

class GpuSwitch : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(paths::logs_dir()); }
  void start(const std::vector<std::string>& loaded, Json extra = Json::object()) {
    Json models = Json::array();
    for (const auto& n : loaded) models.push_back({{"name", n}, {"size", 1000}});
    Json s = {{"models", models}, {"loaded", loaded}};
    // Keys in `extra` replace the same top-level keys built above and add the others, such as
    // "sticky".
    s.update(extra);
    runtime.write_scenario(s);
    ASSERT_TRUE(runtime.start(ollama::port(), ollama::log_path()));
    runtime.clear_requests();
  }
  void run_switch(std::optional<gpu::GpuKind> from) {
    EXPECT_TRUE(run_coro(io, switch_from(engine.state(), from), std::chrono::seconds(10))) << "unfinished";
  }
  std::string engine_log() const {
    std::ifstream in(paths::logs_dir() / "engine.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Counts by path alone, without a look at the body. That works as long as no test here asks the
  // runtime for text.
  std::size_t unload_requests() const { return runtime.requests("/api/generate").size(); }

  // The engine comes before the fake, which takes its home directory from it.
  TestEngine engine;
  FakeRuntime runtime{engine.home()};
  boost::asio::io_context io;
};

TEST_F(GpuSwitch, FromLlmUnloadsTheRuntimesModels) {
  start({"a", "b"});
  run_switch(gpu::GpuKind::Llm);
  // One request for each loaded model, so two for a and b.
  EXPECT_EQ(unload_requests(), 2u);
  EXPECT_EQ(engine_log().find("gpu:"), std::string::npos);
}

TEST_F(GpuSwitch, ModelsThatStayAreLoggedAndTheSwitchGoesOn) {
  // The scenario names c before a, while the expected line says "a, c": the message does not
  // follow the order given here.
  start({"a", "b", "c"}, {{"sticky", {"c", "a"}}});
  run_switch(gpu::GpuKind::Llm);
  EXPECT_NE(engine_log().find(" gpu: models stayed in memory on the switch: The local runtime kept a, c in memory. "
                              "Try again in a moment.\n"),
            std::string::npos)
      << engine_log();
}

TEST_F(GpuSwitch, FromImageStopsTheImageRuntimeAndLeavesModels) {
  start({"a"});
  process::SpawnOptions o;
  // The sleep outlasts the test's time limits, so an empty image runtime after the switch comes
  // from the stop and not from a child that ended by itself.
  o.program = "/bin/sleep";
  o.args = {"60"};
  auto child = process::spawn(o);
  ASSERT_TRUE(child);
  engine.state().image_runtime->put(std::move(*child));
  run_switch(gpu::GpuKind::Image);
  EXPECT_TRUE(engine.state().image_runtime->empty());
  // A switch from nothing must leave the loaded model alone as well; the count below covers both
  // switches.
  run_switch(std::nullopt);
  EXPECT_EQ(unload_requests(), 0u);
}

TEST_F(GpuSwitch, FreeRouteUnloadsAnInstalledRuntime) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  start({"a:latest"});
  // Subscribed before the call, so that the event the route publishes lands in this queue.
  auto events = runtime::subscribe(engine.state().events);
  std::string secret = engine.add_client("quodex");
  HttpReply r = engine.call({"POST", "/engine/v1/gpu/free", secret, {}, {}, {}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"free":true})");
  EXPECT_EQ(unload_requests(), 1u);
  bool published = false;
  while (auto next = events.try_read()) {
    auto* e = std::get_if<runtime::EngineEvent>(&*next);
    // The route unloads whatever is loaded, and the event says so with the name "*" instead of
    // "a:latest".
    if (e != nullptr && e->kind == "model.unloaded") published = e->data == Json{{"name", "*"}};
  }
  EXPECT_TRUE(published);
}

// Without nvidia-smi and counters: the log's free memory less what the
// runtime's loaded models hold, on the first discrete GPU only.
TEST_F(GpuSwitch, GpuStatusEstimatesFromTheLogWithoutLiveSources) {
  TempDir empty;
  // With PATH pointing at an empty directory, nvidia-smi cannot be found there.
  ScopedEnv path{"PATH", empty.path().string()};
  Json models = {{{"name", "big"}, {"size", 4294967296u}}};
  runtime.write_scenario({{"models", models},
                          {"loaded", {"big"}},
                          {"gpus",
                           {{{"name", "Intel"}, {"type", "iGPU"}, {"total", "2.0 GiB"}, {"available", "1.0 GiB"}},
                            {{"name", "GPU A"}, {"total", "24.0 GiB"}, {"available", "22.5 GiB"}},
                            {{"name", "GPU B"}, {"total", "8.0 GiB"}, {"available", "8.0 GiB"}}}}});
  ASSERT_TRUE(runtime.start(ollama::port(), ollama::log_path()));
  std::string secret = engine.add_client("quodex");
  auto body = json::parse(engine.get("/engine/v1/gpu", secret).body);
  ASSERT_TRUE(body);
  // GPU A: 24.0 less 22.5 GiB free is 1.5 GiB, and the loaded model's 4 GiB makes 5.5 GiB, or
  // 5905580032 bytes. GPU B has all of its 8 GiB free and gets no share of the model. The iGPU has
  // no row.
  EXPECT_EQ((*body)["vram"],
            (Json::array({{{"live", false}, {"name", "GPU A"}, {"total", 25769803776u}, {"used", 5'905'580'032u}},
                          {{"live", false}, {"name", "GPU B"}, {"total", 8589934592u}, {"used", 0}}})));

  runtime.stop();  // the runtime's models count for nothing when it is gone
  body = json::parse(engine.get("/engine/v1/gpu", secret).body);
  ASSERT_TRUE(body);
  // Only the log's 1.5 GiB is left, without the model's 4 GiB.
  EXPECT_EQ((*body)["vram"][0]["used"], 1'610'612'736u);
}

}  // namespace
}  // namespace tessivar::testing
