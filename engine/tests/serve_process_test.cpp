// The built program's serve: port 0 answered on the port actually bound, a
// taken port, the settings from the environment, and every way out (the
// hub's shutdown request, idleness, interrupts), each with exit 0 and its
// log lines.
#include "main/modules.hpp"
#include "main/serve.hpp"
#include "platform/spawn.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace tessivar::testing {
namespace {

// Waits for the engine's end: exit 0 and the stop line with `reason`.
void expect_stopped(ServingEngine& engine, const EngineHome& home, const std::string& reason) {
  EngineRun done = engine.finish(kStopLimit);
  EXPECT_EQ(done.status, 0);
  EXPECT_NE(home.log().find("stopped (" + reason + ")"), std::string::npos) << home.log();
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ServeSettings, PortAndIdleTextsFollowOneRule) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> port;
  };
  const Case cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"08080", 8080}, {"0", 0},      {"65535", 65535},
      {"65536", {}},  {"-1", {}},      {" 8080", {}},   {"8080 ", {}}, {"", {}},
      {"+", {}},      {"++1", {}},     {"80a", {}},     {nullptr, {}}, {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(main::parse_setting(c.text, 65535), c.port) << (c.text ? c.text : "(absent)");
  }
  EXPECT_EQ(main::parse_setting("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(main::parse_setting("18446744073709551616", UINT64_MAX), std::nullopt);
  EXPECT_EQ(main::parse_setting("0", UINT64_MAX), 0u);
}

// The eleven background tasks start in one fixed order, the start line
// written before the last.
TEST(ServeSettings, TheTasksStartInTheirOrderWithTheStartLineBeforeTheLast) {
  const std::vector<std::string_view> expected = {
      "gateway link", "handoff expiry",  "library backup",   "analytics sender", "phone link",     "creation jobs",
      "usage flush",  "catalog refresh", "darovo scheduler", "telegram poll",    main::kStartLine, "gpu lease reclaim",
  };
  EXPECT_EQ(main::start_order(), expected);
}

TEST(ServeProcess, TakenPortLogsOneLineAndTouchesNothingElse) {
  EngineHome home;
  // Another listener holds the port, as a running engine would.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));
  ::setenv("TESSIVAR_ENGINE_PORT", port.c_str(), 1);

  EngineRun done = run_engine({"serve"}, home.path, kRunLimit);
  ::close(holder);
  EXPECT_EQ(done.status, 0);
  std::string log = home.log();
  EXPECT_NE(log.find("port " + port + " is taken ("), std::string::npos) << log;
  EXPECT_NE(log.find("); another Engine is probably running\n"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "\n"), 1u) << log;
  std::set<std::filesystem::path> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path)) {
    on_disk.insert(std::filesystem::relative(entry.path(), home.path));
  }
  EXPECT_EQ(on_disk, (std::set<std::filesystem::path>{".tessivar", ".tessivar/engine", ".tessivar/engine/logs",
                                                      ".tessivar/engine/logs/engine.log"}));
  EXPECT_FALSE(std::filesystem::exists(home.path / ".tessivar" / "engine" / "analytics"));
}

// Starts a copy of `sleep` placed at `exe`; its pid, or -1.
pid_t start_sleeper(const std::filesystem::path& exe) {
  std::filesystem::create_directories(exe.parent_path());
  std::error_code ec;
  std::filesystem::copy_file("/bin/sleep", exe, ec);
  if (ec) return -1;
  // The handle goes; the pid stays our child, reaped by killed_within or the test.
  auto child = process::spawn({.program = exe, .args = {"30"}});
  return child ? static_cast<pid_t>(child->pid()) : -1;
}

// True when our child `pid` ended by SIGKILL within the limit.
bool killed_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ServeProcess, LeftoversUnderTheRuntimeFolderAreEndedOthersKept) {
  EngineHome home;
  pid_t leftover = start_sleeper(home.path / ".tessivar" / "engine" / "runtime" / "bin" / "sleep");
  pid_t elsewhere = start_sleeper(home.path / "elsewhere" / "sleep");
  ASSERT_GT(leftover, 0);
  ASSERT_GT(elsewhere, 0);
  ServingEngine engine(home, nullptr, {"serve", "--stay"});
  ASSERT_NE(engine.port, 0) << home.log();
  EXPECT_TRUE(killed_within(leftover, std::chrono::milliseconds(500)));
  int status = 0;
  EXPECT_EQ(::waitpid(elsewhere, &status, WNOHANG), 0) << "a program outside the folder runs on";
  ::kill(elsewhere, SIGKILL);
  ::waitpid(elsewhere, &status, 0);
  EXPECT_EQ(::kill(engine.pid, SIGINT), 0);
  expect_stopped(engine, home, "ctrl-c");
}

// The Secret Service client (libsecret, GIO), libarchive and libcurl load at
// their first use, so a start maps none of them; with them missing the
// engine starts and answers as ever, and the log says nothing of a store it
// never needed.
TEST(ServeProcess, AStartMapsNeitherTheSecretServiceClientNorLibarchive) {
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "libraries missing" : "libraries present");
    EngineHome home;
    if (missing) {
      for (const char* key : {"TESSIVAR_TEST_LIBRARY_GIO", "TESSIVAR_TEST_LIBRARY_SECRET",
                              "TESSIVAR_TEST_LIBRARY_ARCHIVE", "TESSIVAR_TEST_LIBRARY_CURL"})
        ::setenv(key, "libtessivar-no-such-library.so.0", 1);
    }
    ServingEngine engine(home, nullptr, {"serve", "--stay"});
    for (const char* key : {"TESSIVAR_TEST_LIBRARY_GIO", "TESSIVAR_TEST_LIBRARY_SECRET",
                            "TESSIVAR_TEST_LIBRARY_ARCHIVE", "TESSIVAR_TEST_LIBRARY_CURL"})
      ::unsetenv(key);
    ASSERT_NE(engine.port, 0) << home.log();
    EXPECT_EQ(call(engine.port, {"GET", "/engine/v1/ping", {}, {}, {}, {}}).status, 200);
    std::string maps = slurp("/proc/" + std::to_string(engine.pid) + "/maps");
    for (const char* library : {"libgio-2.0", "libglib-2.0", "libsecret-1", "libarchive", "libcurl", "libgnutls"})
      EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped at start";
    EXPECT_EQ(home.log().find("credentials:"), std::string::npos) << home.log();
    EXPECT_EQ(::kill(engine.pid, SIGINT), 0);
    expect_stopped(engine, home, "ctrl-c");
  }
}

TEST(ServeProcess, StartLineNamesPortPidAndIdleLimit) {
  EngineHome home;
  ServingEngine engine(home, "7");
  ASSERT_NE(engine.port, 0) << home.log();
  std::string log = home.log();
  std::string expected = "started on 127.0.0.1:" + std::to_string(engine.port) + ", pid " + std::to_string(engine.pid) +
                         ", idle exit 7s\n";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_EQ(::kill(engine.pid, SIGINT), 0);
  expect_stopped(engine, home, "ctrl-c");
}

TEST(ServeProcess, IdleLimitEndsAnUntouchedEngine) {
  EngineHome home;
  ServingEngine engine(home, "2");
  ASSERT_NE(engine.port, 0) << home.log();
  expect_stopped(engine, home, "idle");
  // Generous above: a sanitizer build on a busy machine is slow to start,
  // and the lower bound is what shows the limit is honoured.
  EXPECT_LT(engine.after, std::chrono::seconds(12));
  EXPECT_GE(engine.after, std::chrono::seconds(2));
}

TEST(ServeProcess, RequestsAndAnOpenStreamKeepItAlive) {
  EngineHome home;
  std::string hub = hub_secret(home);
  ASSERT_FALSE(hub.empty());
  ServingEngine engine(home, "2");
  ASSERT_NE(engine.port, 0) << home.log();

  for (int i = 0; i < 4; ++i) {
    HttpReply ping = call(engine.port, {"GET", "/engine/v1/ping", {}, {}, {}, {}});
    EXPECT_EQ(ping.status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ASSERT_TRUE(engine.running()) << "a request each second keeps it alive";

  {
    Connection stream(engine.port);
    stream.send(render({"GET", "/engine/v1/events", hub, {}, {}, {}}, engine.port));
    EXPECT_NE(stream.read_until("hello").find("hello"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(engine.running()) << "an open stream keeps it alive";
  }
  auto closed = std::chrono::steady_clock::now();
  expect_stopped(engine, home, "idle");
  auto after_close = std::chrono::steady_clock::now() - closed;
  EXPECT_GE(after_close, std::chrono::milliseconds(1900));
  // Generous above for the same reason as the untouched engine's: the exit
  // of a sanitizer build on a busy machine takes seconds of its own.
  EXPECT_LT(after_close, std::chrono::seconds(12));
}

// SIGTERM takes the interrupt's stop path, and the stop line names it: a
// service manager's stop is not a ctrl-c at the console.
TEST(ServeProcess, StayNeverIdlesAndTermTakesTheInterruptWayUnderItsName) {
  EngineHome home;
  ServingEngine engine(home, "1", {"serve", "--stay"});
  ASSERT_NE(engine.port, 0) << home.log();
  EXPECT_NE(home.log().find(", idle exit off\n"), std::string::npos) << home.log();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_TRUE(engine.running());
  EXPECT_EQ(call(engine.port, {"GET", "/engine/v1/ping", {}, {}, {}, {}}).status, 200);
  EXPECT_EQ(::kill(engine.pid, SIGTERM), 0);
  expect_stopped(engine, home, "SIGTERM");
  EXPECT_EQ(home.log().find("ctrl-c"), std::string::npos) << home.log();
}

TEST(ServeProcess, ShutdownReachesTheHubAndOpenStreams) {
  EngineHome home;
  std::string hub = hub_secret(home);
  ASSERT_FALSE(hub.empty());
  ServingEngine engine(home, nullptr, {"serve", "--stay"});
  ASSERT_NE(engine.port, 0) << home.log();

  Connection stream(engine.port);
  stream.send(render({"GET", "/engine/v1/events", hub, {}, {}, {}}, engine.port));
  ASSERT_NE(stream.read_until("app.connected").find("app.connected"), std::string::npos);
  HttpReply ok = call(engine.port, {"POST", "/engine/v1/shutdown", hub, {}, {}, {}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"stopping":true})");
  std::string frames = stream.read_until("engine.stopping", std::chrono::seconds(5));
  frames += stream.read_until("\n\n", std::chrono::seconds(5));
  EXPECT_NE(frames.find("engine.stopping"), std::string::npos) << frames;
  EXPECT_NE(frames.find(R"("reason":"requested by the Hub")"), std::string::npos) << frames;

  expect_stopped(engine, home, "requested by the Hub");
  EXPECT_EQ(count_of(home.log(), "stopped (requested by the Hub)"), 1u) << home.log();
}

TEST(ServeProcess, PortZeroThenShutdownByTheHub) {
  EngineHome home;
  clients::ClientRegistry registry(home.path / ".tessivar" / "engine" / "clients");
  auto hub = registry.register_app("hub", false);
  auto quodex = registry.register_app("quodex", false);
  ASSERT_TRUE(hub && quodex);
  ::setenv("TESSIVAR_ENGINE_PORT", "0", 1);
  auto run = std::async(std::launch::async, [&] { return run_engine({"serve"}, home.path, kRunLimit); });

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
  EngineHome home;
  ::setenv("TESSIVAR_ENGINE_PORT", "0", 1);
  ::setenv("TESSIVAR_ENGINE_IDLE_SECS", "0", 1);
  EngineRun done = run_engine({"serve"}, home.path, kRunLimit);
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

// The feature files start-up reads itself: the analytics queue comes out as
// its one fresh line, and with consent in any other spelling it is deleted.
TEST(ServeProcess, StartUpReadsTheAnalyticsQueue) {
  auto write = [](const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  };
  auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string fresh = R"({"event":"app.opened","properties":{"time":)" + std::to_string(now - 1000) + "}}";
  std::string old = R"({"event":"app.opened","properties":{"time":)" + std::to_string(now - 6LL * 86'400'000) + "}}";
  for (const char* consent : {"granted", "Granted"}) {
    EngineHome home;
    auto folder = home.path / ".tessivar" / "engine" / "analytics";
    write(folder / "state.json", std::string(R"({"consent":")") + consent + R"(","consentVersion":1,"deviceId":"d"})");
    write(folder / "queue.jsonl", fresh + "\ngarbage\n\n" + old + "\n");
    ServingEngine engine(home, "60");
    ASSERT_NE(engine.port, 0) << home.log();
    if (std::string(consent) == "granted") {
      std::string queue = read(folder / "queue.jsonl");
      EXPECT_NE(queue.find(std::to_string(now - 1000)), std::string::npos) << queue;
      EXPECT_EQ(queue.find("garbage"), std::string::npos) << queue;
      EXPECT_EQ(queue.find(std::to_string(now - 6LL * 86'400'000)), std::string::npos) << queue;
    } else {
      EXPECT_FALSE(std::filesystem::exists(folder / "queue.jsonl")) << consent;
    }
    EXPECT_EQ(::kill(engine.pid, SIGINT), 0);
    expect_stopped(engine, home, "ctrl-c");
  }
}

}  // namespace
}  // namespace tessivar::testing
