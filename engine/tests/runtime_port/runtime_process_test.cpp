// The built engine with the fake runtime installed: the runtime child never
// outlives the engine, whether the engine stops or is killed.
#include "clients/clients.hpp"
#include "doubles/fake_runtime.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "platform/proc_fs.hpp"
#include "platform/spawn.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace tessivar::testing {
namespace {

using doubles::FakeRuntime;
using namespace std::chrono_literals;

// Polls every 20 ms against a steady clock. The last look after the loop still counts a process
// that ended during the final sleep.
bool ends_within(std::uint32_t pid, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return process_ended(pid);
}

// Both tests end the engine, so each gets a process of its own, already running with its runtime
// as a child.
class RuntimeChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_root = home.path() / ".tessivar" / "engine";
    ASSERT_TRUE(FakeRuntime::install(engine_root / "runtime"));
    // The client is registered on disk before the engine starts, so the test holds a secret for an
    // engine it has not yet spoken to.
    clients::ClientRegistry registry(engine_root / "clients");
    auto hub = registry.register_app("hub", false);
    ASSERT_TRUE(hub);
    secret = hub->secret;

    process::SpawnOptions options;
    options.program = TESSIVAR_ENGINE_BIN;
    options.args = {"serve"};
    options.env = detail::child_env(home.path());
    // Port 0 lets the system pick a free one. The real port is then read from the engine's log.
    options.env.emplace_back("TESSIVAR_ENGINE_PORT", "0");
    auto started = process::spawn(options);
    ASSERT_TRUE(started);
    engine = std::move(*started);
    port = started_port();
    ASSERT_NE(port, 0) << slurp(engine_root / "logs" / "engine.log");

    auto reply = call(port, RequestSpec{"POST", "/engine/v1/runtime/start", secret, {}, {}, {}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The runtime is found by who holds its port. The parent check below then proves it is this
    // engine's child and not a process left from elsewhere.
    auto owner = ollama::port_owner(ollama::port());
    ASSERT_TRUE(owner);
    runtime_pid = *owner;
    auto parent = platform::read_proc_stat(static_cast<pid_t>(runtime_pid));
    ASSERT_TRUE(parent);
    ASSERT_EQ(static_cast<std::uint32_t>(parent->ppid), engine.pid());
  }
  void TearDown() override {
    // Also runs when SetUp stopped half-way or the test has already ended the engine. The wait
    // collects the child.
    engine.kill();
    (void)engine.wait_for(5s);
  }

  // The port of the engine's start line, once written; 0 if it never is.
  std::uint16_t started_port() { return wait_for_start(engine_root / "logs" / "engine.log"); }

  TempDir home;
  FakeRuntime fake{home.path()};
  ScopedEnv scenario{doubles::kFakeRuntimeScenarioEnv, fake.scenario_path().string()};
  std::filesystem::path engine_root;
  std::string secret;
  process::Child engine;
  std::uint16_t port = 0;
  std::uint32_t runtime_pid = 0;
};

// SIGKILL cannot be caught, so no shutdown code of the engine runs and the runtime has to end
// without it.
TEST_F(RuntimeChildTest, AKilledEngineTakesItsRuntimeWithIt) {
  ::kill(static_cast<pid_t>(engine.pid()), SIGKILL);
  EXPECT_TRUE(ends_within(runtime_pid, 5s));
}

TEST_F(RuntimeChildTest, AStoppingEngineEndsItsRuntimeFirst) {
  auto reply = call(port, RequestSpec{"POST", "/engine/v1/shutdown", secret, {}, {}, {}});
  ASSERT_EQ(reply.status, 200);
  auto status = engine.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // Checked once and without waiting: the runtime must be gone by the time the engine has exited.
  EXPECT_TRUE(process_ended(runtime_pid));
}

}  // namespace
}  // namespace tessivar::testing
