// The built program's serve: port 0 answered on the port actually bound,
// stop on the hub's shutdown request and on idleness, each with exit 0 and
// its log lines.
#include "clients.hpp"
#include "engine_process.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

namespace tessivar::testing {
namespace {

struct TempHome {
  TempHome() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("tessivar-serve-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string log() const {
    std::ifstream in(path / ".tessivar" / "engine" / "logs" / "engine.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path path;
};

// The port of the start line, once it is written (0 if it never is).
std::uint16_t wait_for_start(const TempHome& home) {
  constexpr std::string_view kStart = "started on 127.0.0.1:";
  for (int i = 0; i < 500; ++i) {
    std::string log = home.log();
    if (auto at = log.find(kStart); at != std::string::npos) {
      return static_cast<std::uint16_t>(std::stoul(log.substr(at + kStart.size())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(ServeProcess, PortZeroThenShutdownByTheHub) {
  TempHome home;
  clients::ClientRegistry registry(home.path / ".tessivar" / "engine" / "clients");
  auto hub = registry.register_app("hub", false);
  auto quodex = registry.register_app("quodex", false);
  ASSERT_TRUE(hub && quodex);
  ::setenv("TESSIVAR_ENGINE_PORT", "0", 1);
  auto run = std::async(std::launch::async, [&] { return run_engine({"serve"}, home.path, std::chrono::seconds(20)); });

  std::uint16_t port = wait_for_start(home);
  ASSERT_NE(port, 0) << home.log();
  EXPECT_NE(home.log().find(", idle exit 120s"), std::string::npos);

  HttpReply status = call(port, {"GET", "/engine/v1/status", quodex->secret, {}, {}, {}});
  EXPECT_EQ(status.status, 200) << "the Host check names the bound port";
  HttpReply refused = call(port, {"POST", "/engine/v1/shutdown", quodex->secret, {}, {}, {}});
  EXPECT_EQ(refused.status, 403);
  HttpReply ok = call(port, {"POST", "/engine/v1/shutdown", hub->secret, {}, {}, {}});
  EXPECT_EQ(ok.body, R"({"stopping":true})");

  EngineRun done = run.get();
  EXPECT_EQ(done.status, 0);
  EXPECT_NE(home.log().find("stopped (requested by the Hub)"), std::string::npos) << home.log();
}

TEST(ServeProcess, IdleLimitZeroStopsAtTheFirstCheck) {
  TempHome home;
  ::setenv("TESSIVAR_ENGINE_PORT", "0", 1);
  ::setenv("TESSIVAR_ENGINE_IDLE_SECS", "0", 1);
  EngineRun done = run_engine({"serve"}, home.path, std::chrono::seconds(30));
  ::unsetenv("TESSIVAR_ENGINE_IDLE_SECS");
  EXPECT_EQ(done.status, 0);
  std::string log = home.log();
  auto started = log.find(", idle exit 0s");
  auto stopped = log.find("stopped (idle)");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  // Each line starts with its Unix ms: the first check comes a second after
  // serving began (measured in the engine's own log, not the test's start,
  // which a loaded machine stretches).
  auto line_ms = [&](std::size_t at) {
    std::size_t begin = log.rfind('\n', at);
    return std::stoull(log.substr(begin == std::string::npos ? 0 : begin + 1));
  };
  auto took = line_ms(stopped) - line_ms(started);
  EXPECT_GE(took, 900u);
  EXPECT_LE(took, 4000u);
}

}  // namespace
}  // namespace tessivar::testing
