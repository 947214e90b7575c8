// The supervisor against the fake runtime on the runtime's port: our
// child's command line, environment and log, one start for many callers,
// the failures with their sentences, and what holds the port before us.
#include "ollama/supervisor.hpp"

#include "doubles/fake_runtime.hpp"
#include "doubles/http_double.hpp"
#include "ollama/ollama.hpp"
#include "paths/paths.hpp"
#include "storage/moving.hpp"
#include "support/run_coro.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace tessivar::ollama {
namespace {

using doubles::FakeRuntime;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

class SupervisorTest : public ::testing::Test {
 protected:
  Status<std::string> ensure() {
    auto result = testing::run_coro(io, ensure_running(runtime));
    if (!result) return Err(std::string("still waiting"));
    if (!*result) return Err(std::move(*result).error().message);
    return Ok{};
  }
  static bool answers() {
    boost::asio::io_context io;
    return testing::run_coro(io, ping()).value_or(false);
  }

  testing::TempHome home;
  FakeRuntime fake{home.path()};
  // Our child inherits the scenario through the engine's environment.
  testing::ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, fake.scenario_path().string()};
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<storage::MoveState> moves = std::make_shared<storage::MoveState>();
  LocalRuntime runtime{pool, moves, StartTiming{20ms, 150, 100}};

  ~SupervisorTest() override { stop_runtime(runtime); }
};

TEST_F(SupervisorTest, StartsOurChildWithItsCommandLineAndALogOfThisStartOnly) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  testing::put(log_path(), "a line from an earlier start\n");
  fake.write_scenario({{"log_lines", {"this start's line"}}});

  auto started = ensure();
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(fake.starts().size(), 1u);
  const doubles::RuntimeStart seen = fake.starts()[0];
  EXPECT_EQ(seen.argv, (std::vector<std::string>{(runtime_folder() / "ollama").string(), "serve"}));
  EXPECT_EQ(seen.cwd, runtime_folder().string());
  EXPECT_EQ(seen.env, (std::vector<std::string>{
                          "OLLAMA_HOST=127.0.0.1:" + std::to_string(port()),
                          "OLLAMA_MODELS=" + paths::models_dir().string(),
                          "OLLAMA_KEEP_ALIVE=30m",
                          "OLLAMA_VULKAN=1",
                          "OLLAMA_MAX_LOADED_MODELS=3",
                          "OLLAMA_NOPRUNE=1",
                          "LLAMA_ARG_CTX_CHECKPOINTS=6",
                          "LLAMA_ARG_CACHE_RAM=2048",
                      }));
  EXPECT_TRUE(std::filesystem::is_directory(paths::models_dir()));
  EXPECT_EQ(testing::mode_of(paths::models_dir()), 0700u);
  std::string log = testing::slurp(log_path());
  EXPECT_EQ(log.find("earlier start"), std::string::npos) << log;
  EXPECT_NE(log.find("this start's line"), std::string::npos) << log;

  // Ours and alive: nothing more happens.
  EXPECT_TRUE(ensure());
  EXPECT_EQ(fake.starts().size(), 1u);

  stop_runtime(runtime);
  EXPECT_FALSE(runtime.child_pid());
  EXPECT_FALSE(answers());
}

TEST_F(SupervisorTest, TheProgramInBinStartsToo) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir(), FakeRuntime::Place::Bin));
  ASSERT_TRUE(ensure());
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_EQ(fake.starts()[0].argv[0], (runtime_folder() / "bin" / "ollama").string());
  EXPECT_EQ(fake.starts()[0].cwd, runtime_folder().string());
}

TEST_F(SupervisorTest, TwoCallersAtOnceShareOneStart) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  auto both = [&]() -> boost::asio::awaitable<bool> {
    auto [a, b] = co_await (ensure_running(runtime) && ensure_running(runtime));
    co_return a&& b;
  };
  EXPECT_EQ(testing::run_coro(io, both()), true);
  EXPECT_EQ(fake.starts().size(), 1u);
}

TEST_F(SupervisorTest, AChildThatNeverAnswersFailsWithItsSentence) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  const struct {
    nlohmann::json scenario;
    std::string_view sentence;
  } cases[] = {
      {{{"exit_at_start", 3}}, kStoppedMessage},
      {{{"never_bind", true}}, kNoAnswerMessage},
  };
  for (const auto& c : cases) {
    fake.write_scenario(c.scenario);
    auto started = ensure();
    ASSERT_FALSE(started) << c.scenario;
    EXPECT_EQ(started.error(), c.sentence);
  }
  // The broken child's own output, from its start only.
  EXPECT_NE(testing::slurp(log_path()).find("from ever listening"), std::string::npos);
  EXPECT_EQ(testing::slurp(log_path()).find("ends this runtime"), std::string::npos);
  EXPECT_EQ(fake.starts().size(), 2u);
}

TEST_F(SupervisorTest, NotInstalledAndNothingOnThePortTouchesNoLog) {
  auto started = ensure();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kNotInstalledMessage);
  EXPECT_FALSE(std::filesystem::exists(log_path()));
  EXPECT_FALSE(std::filesystem::exists(paths::logs_dir()));
}

TEST_F(SupervisorTest, TheMoveRefusesEveryStartEvenWhileTheRuntimeRuns) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  {
    auto moving = moves->claim();
    auto refused = ensure();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), storage::kMovingMessage);
    EXPECT_TRUE(fake.starts().empty());
  }
  ASSERT_TRUE(ensure());
  auto moving = moves->claim();
  auto refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), storage::kMovingMessage);
  EXPECT_TRUE(answers());
}

// A server of another program on the port is used as it is.
TEST_F(SupervisorTest, AForeignListenerIsUsedAsItIs) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  std::string error;
  auto foreign = doubles::HttpDouble::on_port(
      port(), [](const doubles::ReceivedRequest&, doubles::Connection& c) { c.reply(200, R"({"version":"x"})"); },
      error);
  ASSERT_TRUE(foreign) << error;
  EXPECT_EQ(port_owner(port()), static_cast<std::uint32_t>(::getpid()));

  EXPECT_TRUE(ensure());
  EXPECT_TRUE(fake.starts().empty());
  EXPECT_FALSE(runtime.child_pid());
  EXPECT_FALSE(foreign->received().empty());
}

// A runtime left by someone else, under the runtime's program name, holds
// the port: it is ended with its tree and our own child takes its place,
// also when its program file was removed meanwhile.
TEST_F(SupervisorTest, AStaleRuntimeIsEndedAndReplacedByOurChild) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "program removed" : "program kept");
    stop_runtime(runtime);
    auto elsewhere = FakeRuntime::copy_as_runtime(home.path() / "elsewhere");
    ASSERT_TRUE(elsewhere);
    std::size_t before = fake.starts().size();
    ASSERT_TRUE(fake.start(port(), home.path() / "stale.log", 30s, *elsewhere));
    if (removed) std::filesystem::remove(*elsewhere);
    auto stale = fake.pid();
    ASSERT_TRUE(stale);

    ASSERT_TRUE(ensure());
    // Killed; the kernel closes its socket a moment before the process is
    // gone, so on a busy machine our child can answer first.
    EXPECT_TRUE(testing::eventually([&] { return !fake.pid(); }));  // ended (and reaped by its starter)
    auto ours = runtime.child_pid();
    ASSERT_TRUE(ours);
    EXPECT_NE(*ours, *stale);
    EXPECT_EQ(port_owner(port()), ours);
    ASSERT_EQ(fake.starts().size(), before + 2);
    EXPECT_EQ(fake.starts()[before].argv[0], elsewhere->string());
    EXPECT_EQ(fake.starts()[before + 1].cwd, runtime_folder().string());
  }
}

// Our child that answered once is known to run until its exit shows: no
// start check and no running question asks it again, and its end is seen
// without a call to the port.
TEST_F(SupervisorTest, OurAnsweredChildIsNotAskedAgainUntilItExits) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  ASSERT_TRUE(ensure());
  fake.clear_requests();
  ASSERT_TRUE(ensure());
  ASSERT_TRUE(ensure());
  EXPECT_EQ(testing::run_coro(io, is_running(runtime)), true);
  EXPECT_TRUE(fake.requests("/api/version").empty());

  auto ours = runtime.child_pid();
  ASSERT_TRUE(ours);
  ASSERT_EQ(::kill(static_cast<pid_t>(*ours), SIGKILL), 0);
  EXPECT_TRUE(testing::eventually([&] { return !runtime.child_running(); }));
  EXPECT_EQ(testing::run_coro(io, is_running(runtime)), false);
  ASSERT_TRUE(ensure());
  EXPECT_EQ(fake.starts().size(), 2u);
  EXPECT_EQ(testing::run_coro(io, is_running(runtime)), true);
}

// A call that found the runtime silent makes the next check ask again.
TEST_F(SupervisorTest, AForgottenAnswerIsAskedForAgain) {
  ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
  ASSERT_TRUE(ensure());
  fake.clear_requests();
  runtime.forget_answered();
  ASSERT_TRUE(ensure());
  EXPECT_EQ(fake.requests("/api/version").size(), 1u);
  EXPECT_EQ(fake.starts().size(), 1u);
}

// With no child of ours and no server kept by a start check, nothing runs,
// and nothing is asked; a kept server of another program is asked.
TEST_F(SupervisorTest, RunningWithoutOurChildAsksOnlyAKeptServer) {
  std::string error;
  auto foreign = doubles::HttpDouble::on_port(
      port(), [](const doubles::ReceivedRequest&, doubles::Connection& c) { c.reply(200, R"({"version":"x"})"); },
      error);
  ASSERT_TRUE(foreign) << error;
  EXPECT_EQ(testing::run_coro(io, is_running(runtime)), false);
  EXPECT_TRUE(foreign->received().empty());
  ASSERT_TRUE(ensure());
  std::size_t asked = foreign->received().size();
  EXPECT_EQ(testing::run_coro(io, is_running(runtime)), true);
  EXPECT_EQ(foreign->received().size(), asked + 1);
}

}  // namespace
}  // namespace tessivar::ollama
