// Preparing "tessivar/active" against the fake runtime on the runtime's own
// port, and the report when it may ask the runtime.
#include "active_model/report.hpp"
#include "active_model/runtime_model.hpp"
#include "active_model/state.hpp"
#include "doubles/fake_runtime.hpp"
#include "json/value.hpp"
#include "model_shows.hpp"
#include "ollama/ollama.hpp"
#include "paths/paths.hpp"
#include "support/fake_credential_store.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>

namespace tessivar::active_model {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kModel = "qwen3:8b";
// Bodies are compared as text, so the keys stand in the sorted order in which nlohmann::json
// writes them. A keep_alive of 0 asks the runtime to unload the model at once.
constexpr const char* kUnload = R"({"keep_alive":0,"model":"tessivar/active"})";

using testing::kQwenShow;

// One known model, plus whatever a test adds: replies force answers for single paths, and gpus are
// the cards the runtime reports. Without gpus no memory limit applies to the context.
Json scenario(Json replies = Json::array(), Json gpus = Json::array()) {
  return {{"models", {{{"name", kModel}, {"size", 5200000000u}, {"show", kQwenShow}}}},
          {"replies", std::move(replies)},
          {"gpus", std::move(gpus)}};
}

// The parameters go in as raw JSON text, so the caller must give them with sorted keys and no
// spaces to match the body that was sent.
std::string create_body(std::string_view parameters) {
  return R"({"from":"qwen3:8b","model":"tessivar/active","parameters":)" + std::string(parameters) +
         R"(,"stream":false})";
}

// A test writes a scenario with start(), picks the model with activate(), runs prepare(), then
// checks the requests the fake recorded and state->runtime_model_ready.
class RuntimeModel : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(paths::logs_dir()); }
  void start(const Json& s) {
    runtime.write_scenario(s);
    ASSERT_TRUE(runtime.start(ollama::port(), ollama::log_path()));
    runtime.clear_requests();  // the start-up probe
  }
  // Edits reach the state through commit(). Passing nullopt saves no settings for the model, so
  // the preparation works from the defaults.
  void activate(std::optional<ModelSettings> settings) {
    Change change(*state);
    change.record().active = kModel;
    if (settings) change.record().settings[kModel] = *settings;
    change.commit();
  }
  // Folds two layers into one: whether the coroutine finished at all, and whether the preparation
  // succeeded. Only the message of a Failure is kept, which lets tests compare it as a string.
  Status<std::string> prepare() {
    auto done = testing::run_coro(io, create_and_load(*state));
    EXPECT_TRUE(done) << "create_and_load did not finish";
    if (!done) return Err(std::string("unfinished"));
    if (!*done) return Err(std::move(*done).error().message);
    return Ok{};
  }
  std::vector<std::string> bodies(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : runtime.requests(path)) out.push_back(r.body);
    return out;
  }

  testing::TempHome home;
  FakeRuntime runtime{home.path()};
  boost::asio::io_context io;
  std::unique_ptr<ModelState> state =
      load_at_start(paths::engine_dir(), std::make_shared<testing::FakeCredentialStore>());
};

TEST_F(RuntimeModel, UnloadsThenCreatesWithTheEffectiveSettings) {
  start(scenario());
  activate(ModelSettings{16384, true, true, false, std::nullopt});
  ASSERT_TRUE(prepare());
  EXPECT_TRUE(state->runtime_model_ready);

  std::vector<std::string> order;
  for (const auto& r : runtime.requests()) order.push_back(r.method + " " + r.path);
  // The facts come first because the context to create with depends on them. The old model is
  // unloaded before its name is created anew.
  EXPECT_EQ(order,
            (std::vector<std::string>{"POST /api/show", "GET /api/tags", "POST /api/generate", "POST /api/create"}));
  EXPECT_EQ(bodies("/api/generate"), std::vector<std::string>{kUnload});
  EXPECT_EQ(bodies("/api/create"), std::vector<std::string>{create_body(R"({"draft_num_predict":0,"num_ctx":16384})")});
  EXPECT_TRUE(state->info(kModel));  // the facts were fetched on the way

  // Ready: nothing more is sent until the settings change.
  runtime.clear_requests();
  ASSERT_TRUE(prepare());
  EXPECT_TRUE(runtime.requests().empty());
}

TEST_F(RuntimeModel, ContextIsCutToWhatTheMachineAllows) {
  // 8 GiB with 1 GiB in use elsewhere: only 4096 fits 5.2 GB of weights and
  // 147456 cache bytes a token. Saved 131072, draft on: no draft_num_predict.
  start(scenario(Json::array(),
                 {{{"name", "CUDA0"}, {"description", "RTX 4060"}, {"total", "8.0 GiB"}, {"available", "7.0 GiB"}}}));
  // The saved 131072 is above the model's own 40960 as well, so the 4096 that is sent shows the
  // lowest limit winning.
  activate(ModelSettings{131072, false, false, false, std::nullopt});
  ASSERT_TRUE(prepare());
  EXPECT_EQ(bodies("/api/create"), std::vector<std::string>{create_body(R"({"num_ctx":4096})")});
}

TEST_F(RuntimeModel, WithoutAnActiveModelNothingIsSent) {
  start(scenario());
  ASSERT_TRUE(prepare());
  EXPECT_TRUE(runtime.requests().empty());
  // Having nothing to prepare is a success, but it must not mark a model as ready.
  EXPECT_FALSE(state->runtime_model_ready);
}

TEST_F(RuntimeModel, CreatedOnceWhileOthersWait) {
  // The create takes a while, so the other two really queue on the lock.
  start(scenario({{{"path", "/api/create"}, {"delay_ms", 300}}}));
  activate(std::nullopt);
  using namespace boost::asio::experimental::awaitable_operators;
  auto all = testing::run_coro(io, [&]() -> boost::asio::awaitable<bool> {
    // The && waits for all three. The first one through does the work; the others get the lock
    // afterwards, find the model ready and send nothing, hence a single generate and a single
    // create below.
    auto [a, b, c] = co_await (create_and_load(*state) && create_and_load(*state) && create_and_load(*state));
    co_return a.ok() && b.ok() && c.ok();
  }());
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all);
  EXPECT_EQ(runtime.requests("/api/generate").size(), 1u);
  // With no saved settings and no GPU in the scenario the context is 32768, which is below the
  // model's 40960 and so not cut.
  EXPECT_EQ(bodies("/api/create"), std::vector<std::string>{create_body(R"({"num_ctx":32768})")});
  EXPECT_TRUE(state->runtime_model_ready);
}

TEST_F(RuntimeModel, CreateAnswers) {
  // The rule is the forced reply; error is the entire expected message, or nullopt where the
  // preparation must succeed.
  struct Case {
    Json rule;
    std::optional<std::string> error;
  };
  // The message ends in the "error" field when that is a string. Otherwise the body is used as it
  // came, be it a nested object, plain text or nothing. A 201 counts as success just as a 200
  // does.
  const Case cases[] = {
      {{{"path", "/api/create"}, {"status", 500}, {"body", R"({"error":"model file is damaged"})"}},
       "Could not prepare qwen3:8b: model file is damaged"},
      {{{"path", "/api/create"}, {"status", 500}, {"body", R"({"error":{"text":"nested"}})"}},
       R"(Could not prepare qwen3:8b: {"error":{"text":"nested"}})"},
      {{{"path", "/api/create"}, {"status", 503}, {"body", "runner busy"}}, "Could not prepare qwen3:8b: runner busy"},
      {{{"path", "/api/create"}, {"status", 500}, {"body", ""}}, "Could not prepare qwen3:8b: "},
      {{{"path", "/api/create"}, {"status", 201}, {"body", ""}}, std::nullopt},
      // A failed unload does not stop the preparation.
      {{{"path", "/api/generate"}, {"status", 500}, {"body", "no"}}, std::nullopt},
  };
  start(scenario());
  activate(std::nullopt);
  for (const Case& c : cases) {
    // Takes back the readiness left by a case that succeeded. Without it the next prepare() would
    // send nothing and the create count would be 0.
    clear_verified_local(*state);
    runtime.write_scenario(scenario(Json::array({c.rule})));
    runtime.clear_requests();
    auto result = prepare();
    std::string label = c.rule.dump();
    if (c.error) {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error(), *c.error) << label;
    } else {
      EXPECT_TRUE(result) << label;
    }
    EXPECT_EQ(state->runtime_model_ready, !c.error) << label;
    // Exactly one create in each case: a failed one is not repeated within the same preparation,
    // and a failed unload does not skip it.
    EXPECT_EQ(runtime.requests("/api/create").size(), 1u) << label;
  }

  // After a failure the next preparation tries again.
  runtime.write_scenario(
      scenario(Json::array({{{"path", "/api/create"}, {"status", 500}, {"body", "x"}, {"times", 1}}})));
  clear_verified_local(*state);
  runtime.clear_requests();
  // The rule holds for one call, so the first create fails and the second gets the normal answer.
  // No reset is needed between them, since a failure leaves the model not ready.
  EXPECT_FALSE(prepare());
  EXPECT_TRUE(prepare());
  EXPECT_EQ(runtime.requests("/api/create").size(), 2u);
}

TEST_F(RuntimeModel, ACancelledPreparationHandsTheLockBack) {
  start(scenario({{{"path", "/api/create"}, {"delay_ms", 2000}, {"times", 1}}}));
  activate(std::nullopt);
  using namespace boost::asio::experimental::awaitable_operators;
  // The chat that asked goes away while the create is on its way.
  auto gave_up = testing::run_coro(io, [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
    // The || ends with whichever finishes first and cancels the other. The timer fires after 200
    // ms against a create delayed by 2000 ms, so index 1, the timer, is expected. A lock kept by
    // the cancelled coroutine would leave the prepare() below waiting.
    auto first = co_await (create_and_load(*state) || timer.async_wait(boost::asio::use_awaitable));
    co_return first.index() == 1;
  }());
  ASSERT_TRUE(gave_up);
  EXPECT_TRUE(*gave_up);
  EXPECT_FALSE(state->runtime_model_ready);
  // The next one gets the lock and prepares.
  ASSERT_TRUE(prepare());
  EXPECT_TRUE(state->runtime_model_ready);
}

TEST_F(RuntimeModel, RuntimeNotRunning) {
  activate(std::nullopt);
  auto result = prepare();
  ASSERT_FALSE(result);
  // Finding the prefix at position 0 means the message starts with it. The rest is the connection
  // error, whose wording is left open; the next check only asks that there is some.
  EXPECT_EQ(result.error().rfind("Could not prepare qwen3:8b: ", 0), 0u) << result.error();
  EXPECT_GT(result.error().size(), std::string_view("Could not prepare qwen3:8b: ").size());
  EXPECT_FALSE(state->runtime_model_ready);
}

TEST_F(RuntimeModel, SettingsChangedDuringThePreparationLeaveItNotReady) {
  start(scenario({{{"path", "/api/create"}, {"delay_ms", 400}, {"times", 1}}}));
  activate(std::nullopt);
  // Written by the preparing thread and read here only after join(), so it needs no lock of its
  // own.
  std::optional<Status<Failure>> result;
  std::thread preparing([&] { result = testing::run_coro(io, create_and_load(*state)); });
  // Once the create is on its way the settings change, as a settings route
  // or a recovery would change them.
  for (int i = 0; i < 200 && runtime.requests("/api/create").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(runtime.requests("/api/create").size(), 1u);
  // Lands while the create is still held back by its 400 ms delay, so the preparation finishes
  // after the reset. It must notice that and not set the model ready on its return.
  clear_verified_local(*state);
  preparing.join();
  // The preparation itself still reports success; only the readiness is withheld.
  ASSERT_TRUE(result && *result);
  // What was created was built from the old settings.
  EXPECT_FALSE(state->runtime_model_ready);

  // So the next chat prepares again, and that one counts.
  ASSERT_TRUE(prepare());
  // Counts both creates, as the requests were not cleared in between: the outdated one and the one
  // that counts.
  EXPECT_EQ(runtime.requests("/api/create").size(), 2u);
  EXPECT_TRUE(state->runtime_model_ready);
}

TEST_F(RuntimeModel, ReportWithRefreshAsksForTheFacts) {
  start(scenario(Json::array(),
                 {{{"name", "CUDA0"}, {"description", "RTX 4060"}, {"total", "8.0 GiB"}, {"available", "7.0 GiB"}}}));
  activate(std::nullopt);
  // Without refresh the report uses only what is cached. No facts are known yet, so there is no
  // fit to work out and the runtime is not asked for any.
  auto cached_only = testing::run_coro(io, status_json(*state, false));
  ASSERT_TRUE(cached_only);
  EXPECT_TRUE((*cached_only)["fit"].is_null());
  EXPECT_TRUE(runtime.requests("/api/show").empty());

  auto report = testing::run_coro(io, status_json(*state, true));
  ASSERT_TRUE(report);
  EXPECT_EQ(runtime.requests("/api/show").size(), 1u);
  const Json& local = (*report)["local"];
  EXPECT_EQ(local["canThink"], true);
  EXPECT_EQ(local["maxContext"], 40960);
  EXPECT_EQ(local["fit"]["gpu"], "RTX 4060");
  // 8.0 GiB is 8 x 1073741824 = 8589934592 bytes. What others use is total less available, 8.0 -
  // 7.0 = 1 GiB, or 1073741824.
  EXPECT_EQ(local["fit"]["total"], 8589934592u);
  EXPECT_EQ(local["fit"]["other"], 1073741824u);
  EXPECT_EQ(local["fit"]["maxSafe"], 4096);
  // The context in effect, not the default: 32768 is cut to the maxSafe of 4096.
  EXPECT_EQ(local["contextLength"], 4096);
  EXPECT_EQ(*report, *testing::run_coro(io, status_json(*state, false)));  // now from the cache
}

}  // namespace
}  // namespace tessivar::active_model
