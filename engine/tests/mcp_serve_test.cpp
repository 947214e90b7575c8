// The built engine with MCP servers: helpers that servers leave outside
// their process groups come to the engine, which reaps them as they end and
// ends them at its stop (under a soft limit of open files it has raised);
// and a shutdown that comes while a synchronisation holds the server table
// still leaves no MCP child behind, grandchildren included.
#include "clients/clients.hpp"
#include "doubles/fake_mcp.hpp"
#include "json/value.hpp"
#include "platform/proc_fs.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/process_state.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace tessivar::testing {
namespace {

using namespace std::chrono_literals;

bool mcp_serve_wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return eventually(done, limit);
}

// Every "pid" the fake server recorded at its starts.
std::vector<long> mcp_serve_start_pids(const std::filesystem::path& file) {
  std::vector<long> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto start = json::parse(line);
    if (start) out.push_back(start->at("pid").get<long>());
  }
  return out;
}

// The soft and hard limits of open files of a process, from /proc.
std::pair<std::string, std::string> mcp_serve_file_limits(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// The built engine on a temp home, with --stay on a free port, and the hub's
// secret to call it with.
struct McpServeEngine {
  McpServeEngine() {
    std::filesystem::create_directories(root);
    clients::ClientRegistry registry(root / "engine" / "clients");
    auto client = registry.register_app("hub", false);
    EXPECT_TRUE(client);
    if (client) hub = client->secret;
  }
  // A test that fails before its shutdown does not wait out the run's bound.
  ~McpServeEngine() {
    if (run.valid() && run.wait_for(0s) != std::future_status::ready && pid > 0)
      ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  void write_registry(const nlohmann::json& servers) const {
    std::ofstream(root / "mcp.json") << json::write_compact(nlohmann::json{{"mcpServers", servers}});
  }

  // True once the start line is written, with its port and pid.
  bool start() {
    ::setenv("TESSIVAR_ENGINE_PORT", "0", 1);
    ::unsetenv("TESSIVAR_ENGINE_IDLE_SECS");
    run = std::async(std::launch::async, [this] { return run_engine({"serve", "--stay"}, home.path(), kRunLimit); });
    port = wait_for_start(root / "engine" / "logs" / "engine.log");
    if (port == 0) return false;
    pid = started_pid(root / "engine" / "logs" / "engine.log");
    return true;
  }

  std::string log() const { return slurp(root / "engine" / "logs" / "engine.log"); }
  HttpReply post(const std::string& target) { return call(port, {"POST", target, hub, {}, {}, {}}); }
  HttpReply get(const std::string& target) { return call(port, {"GET", target, hub, {}, {}, {}}); }

  // The hub's shutdown; the engine's exit status, -1 when it did not end.
  int shut_down() {
    EXPECT_EQ(post("/engine/v1/shutdown").status, 200);
    if (run.wait_for(kStopLimit) != std::future_status::ready) return -1;
    return run.get().status;
  }

  TempDir home;
  const std::filesystem::path root = home.path() / ".tessivar";
  std::string hub;
  std::future<EngineRun> run;
  std::uint16_t port = 0;
  long pid = 0;
};

TEST(McpServe, TheEngineReapsAndEndsWhatServersLeaveOutsideTheirGroups) {
  McpServeEngine engine;
  const auto lasting = engine.home.path() / "lasting";
  const auto brief = engine.home.path() / "brief";
  auto leaver = [&](const std::filesystem::path& pid_file, const char* life_ms) {
    return nlohmann::json{{"command", doubles::fake_mcp_program().string()},
                          {"env",
                           {{"FAKE_MCP_DETACHED", pid_file.string()},
                            {"FAKE_MCP_DETACHED_LIFE_MS", life_ms},
                            {"FAKE_MCP_EXIT_CODE", "0"}}}};
  };
  engine.write_registry({{"lasting", leaver(lasting, "0")}, {"brief", leaver(brief, "300")}});

  // The engine starts under a low soft limit of open files; it raises it.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool started = engine.start();
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(started);
  const auto limits = mcp_serve_file_limits(engine.pid);
  EXPECT_EQ(limits.first, limits.second);

  EXPECT_EQ(engine.post("/engine/v1/mcp/reload").body, R"({"ok":true})");
  ASSERT_TRUE(mcp_serve_wait([&] { return numbers_in(lasting).size() == 1 && numbers_in(brief).size() == 1; }));
  const long lasting_pid = numbers_in(lasting)[0];
  const long brief_pid = numbers_in(brief)[0];
  // Their servers have ended: the helpers came to the engine, not to init.
  EXPECT_TRUE(mcp_serve_wait([&] {
    auto stat = platform::read_proc_stat(static_cast<pid_t>(lasting_pid));
    return stat && stat->ppid == engine.pid;
  }));
  // The brief one has ended since and was reaped: no zombie stays.
  EXPECT_TRUE(mcp_serve_wait([&] { return !platform::read_proc_stat(static_cast<pid_t>(brief_pid)); }));

  EXPECT_EQ(engine.shut_down(), 0);
  EXPECT_TRUE(mcp_serve_wait([&] { return process_ended(static_cast<std::uint32_t>(lasting_pid)); }, 5s));
  for (long pid : {lasting_pid, brief_pid}) {
    if (!process_ended(static_cast<std::uint32_t>(pid))) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

TEST(McpServe, NoChildOutlivesAShutdownDuringASynchronisation) {
  McpServeEngine engine;
  const auto starts = engine.home.path() / "starts";
  const auto grandchild = engine.home.path() / "grandchild";
  auto entry = [&](nlohmann::json env) {
    env["FAKE_MCP_STARTS"] = starts.string();
    return nlohmann::json{{"command", doubles::fake_mcp_program().string()}, {"env", env}};
  };
  auto write_registry = [&](bool with_stuck) {
    nlohmann::json servers = {{"other", entry(nlohmann::json::object())}};
    if (with_stuck) {
      servers["stuck"] = entry({{"FAKE_MCP_IGNORE_EOF", "1"}, {"FAKE_MCP_GRANDCHILD", grandchild.string()}});
    }
    engine.write_registry(servers);
  };
  write_registry(true);
  ASSERT_TRUE(engine.start());

  EXPECT_EQ(engine.post("/engine/v1/mcp/reload").body, R"({"ok":true})");
  ASSERT_TRUE(
      mcp_serve_wait([&] { return mcp_serve_start_pids(starts).size() == 2 && numbers_in(grandchild).size() == 1; }));
  std::vector<long> pids = mcp_serve_start_pids(starts);
  pids.push_back(numbers_in(grandchild)[0]);

  // This reload stops the stuck server and waits for it, holding the table.
  write_registry(false);
  Connection reload(engine.port);
  reload.send(render({"POST", "/engine/v1/mcp/reload", engine.hub, {}, {}, {}}, engine.port));
  ASSERT_TRUE(mcp_serve_wait([&] {
    auto logs = call(engine.port, {"GET", "/engine/v1/mcp/servers/stuck/logs", engine.hub, {}, {}, {}});
    return logs.body.find("Stopping\u2026") != std::string::npos;
  }));
  EXPECT_EQ(engine.shut_down(), 0);
  for (long pid : pids) {
    EXPECT_TRUE(mcp_serve_wait([&] { return process_ended(static_cast<std::uint32_t>(pid)); }, 5s)) << pid;
  }
}

// The resident memory of a process in KiB (VmRSS), -1 when it cannot be read.
long mcp_serve_rss_kib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// What a 10 s flood may add to the engine's resident memory. A plain build
// grows by a fraction of a MiB. The sanitizer's allocator keeps the peak of
// every size class and the shadow of it for good, some 25-40 MiB over the
// flood even without its quarantine, so there the bound is loose and the
// engine's live heap (its test report) carries the tight check. The tree's
// flag, not the compiler's: test code compiles uninstrumented over a
// sanitized engine.
#ifdef TESSIVAR_SANITIZED
constexpr long kFloodGrowthKib = 64 * 1024;
#else
constexpr long kFloodGrowthKib = 4 * 1024;
#endif
constexpr long long kFloodHeapGrowth = 4LL * 1024 * 1024;

// A server that announces a change of its tools without a pause for 10 s:
// the engine reads no more than its line budget, logs the announcements as
// a few lines with their counts, answers meanwhile, and once the server is
// removed holds about the memory it held with a quiet server running.
TEST(McpServe, AFloodOfChangeAnnouncementsIsReadWithinTheBudgetAndLeavesTheEngineAnswering) {
  McpServeEngine engine;
  const auto events = engine.home.path() / "events";
  const nlohmann::json quiet = {{"command", doubles::fake_mcp_program().string()},
                                {"env", {{"FAKE_MCP_PROTOCOL", "1"}}}};
  const nlohmann::json flood = {{"command", doubles::fake_mcp_program().string()},
                                {"env",
                                 {{"FAKE_MCP_PROTOCOL", "1"},
                                  {"FAKE_MCP_FLOOD_LIST_CHANGED_MS", "10000"},
                                  {"FAKE_MCP_EVENTS", events.string()}}}};
  engine.write_registry({{"quiet", quiet}});
  // Under the sanitizer, freed memory would wait in its quarantine (256 MiB
  // by default) and count as resident: the engine of this test runs without.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string kept = sanitizer ? sanitizer : "";
  const std::string unquarantined = kept.empty() ? "quarantine_size_mb=0" : kept + ":quarantine_size_mb=0";
  ::setenv("ASAN_OPTIONS", unquarantined.c_str(), 1);
  const bool started = engine.start();
  if (sanitizer) ::setenv("ASAN_OPTIONS", kept.c_str(), 1);
  else ::unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(started);
  // The baseline: the engine with one server started and listed.
  EXPECT_EQ(engine.post("/engine/v1/mcp/reload").body, R"({"ok":true})");
  ASSERT_TRUE(mcp_serve_wait([&] {
    return engine.get("/engine/v1/mcp/servers/quiet/logs").body.find("Ready: 3 tools.") != std::string::npos;
  }));
  const long before = mcp_serve_rss_kib(engine.pid);
  ASSERT_GT(before, 0);
  auto heap = [&] {
    auto report = json::parse(engine.get("/engine/v1/test/heap").body);
    return report ? report->value("bytes", -1LL) : -1LL;
  };
  const long long heap_before = heap();
  ASSERT_GT(heap_before, 0);

  engine.write_registry({{"quiet", quiet}, {"flood", flood}});
  EXPECT_EQ(engine.post("/engine/v1/mcp/reload").body, R"({"ok":true})");
  std::size_t answered = 0;
  ASSERT_TRUE(mcp_serve_wait(
      [&] {
        EXPECT_EQ(engine.get("/engine/v1/status").status, 200);
        ++answered;
        return slurp(events).find("flood ended") != std::string::npos;
      },
      60s));
  EXPECT_GT(answered, 1u);
  // Removed: its end is the last line of its log.
  engine.write_registry({{"quiet", quiet}});
  const HttpReply reload = engine.post("/engine/v1/mcp/reload");
  EXPECT_EQ(reload.body, R"({"ok":true})") << "status " << reload.status << "\n" << engine.log();
  std::string logs;
  ASSERT_TRUE(mcp_serve_wait(
      [&] {
        logs = engine.get("/engine/v1/mcp/servers/flood/logs").body;
        return logs.find("Process exited") != std::string::npos;
      },
      30s))
      << logs << "\n"
      << engine.log();

  auto lines = json::parse(logs);
  ASSERT_TRUE(lines && lines->is_array()) << logs;
  std::size_t paused = 0, counts = 0;
  for (const auto& line : *lines) {
    const std::string text = line.at("text").get<std::string>();
    if (text.starts_with("More than 1000 lines in a second: ")) ++paused;
    if (line.at("stream") == "in" && text.starts_with("Repeated ") &&
        text.ends_with(R"( more times: {"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"))
      ++counts;
  }
  // One line for the whole flood, and the count at most once a second of it.
  EXPECT_EQ(paused, 1u) << logs;
  EXPECT_GE(counts, 1u) << logs;
  EXPECT_LT(lines->size(), 200u) << logs;
  const long after = mcp_serve_rss_kib(engine.pid);
  EXPECT_LT(after - before, kFloodGrowthKib) << before << " KiB before, " << after << " KiB after";
  const long long heap_after = heap();
  EXPECT_LT(heap_after - heap_before, kFloodHeapGrowth) << heap_before << " bytes before, " << heap_after << " after";
  EXPECT_EQ(engine.shut_down(), 0);
}

}  // namespace
}  // namespace tessivar::testing
