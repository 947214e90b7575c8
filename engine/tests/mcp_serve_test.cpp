// The built engine with MCP servers: a shutdown that comes while a
// synchronisation holds the server table still leaves no MCP child behind,
// grandchildren included.
#include "clients/clients.hpp"
#include "doubles/fake_mcp.hpp"
#include "json/value.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"
#include "support/process_state.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

namespace tessivar::testing {
namespace {

using namespace std::chrono_literals;

bool mcp_serve_wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return eventually(done, limit);
}

std::vector<long> mcp_serve_numbers(const std::filesystem::path& file) {
  std::vector<long> out;
  std::ifstream in(file);
  for (long n; in >> n;) out.push_back(n);
  return out;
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

TEST(McpServe, NoChildOutlivesAShutdownDuringASynchronisation) {
  TempDir home;
  const auto root = home.path() / ".tessivar";
  std::filesystem::create_directories(root);
  const auto starts = home.path() / "starts";
  const auto grandchild = home.path() / "grandchild";
  auto entry = [&](nlohmann::json env) {
    env["FAKE_MCP_STARTS"] = starts.string();
    return nlohmann::json{{"command", doubles::fake_mcp_program().string()}, {"env", env}};
  };
  auto write_registry = [&](bool with_stuck) {
    nlohmann::json servers = {{"other", entry(nlohmann::json::object())}};
    if (with_stuck) {
      servers["stuck"] = entry({{"FAKE_MCP_IGNORE_EOF", "1"}, {"FAKE_MCP_GRANDCHILD", grandchild.string()}});
    }
    std::ofstream(root / "mcp.json") << json::write_compact(nlohmann::json{{"mcpServers", servers}});
  };
  write_registry(true);
  clients::ClientRegistry registry(root / "engine" / "clients");
  auto hub = registry.register_app("hub", false);
  ASSERT_TRUE(hub);

  ::setenv("TESSIVAR_ENGINE_PORT", "0", 1);
  ::unsetenv("TESSIVAR_ENGINE_IDLE_SECS");
  auto run = std::async(std::launch::async, [&] { return run_engine({"serve", "--stay"}, home.path(), 30s); });
  std::uint16_t port = 0;
  ASSERT_TRUE(mcp_serve_wait([&] {
    std::string log = slurp(root / "engine" / "logs" / "engine.log");
    auto at = log.find("started on 127.0.0.1:");
    if (at != std::string::npos) port = static_cast<std::uint16_t>(std::stoul(log.substr(at + 21)));
    return port != 0;
  }));

  EXPECT_EQ(call(port, {"POST", "/engine/v1/mcp/reload", hub->secret, {}, {}, {}}).body, R"({"ok":true})");
  ASSERT_TRUE(mcp_serve_wait([&] {
    return mcp_serve_start_pids(starts).size() == 2 && mcp_serve_numbers(grandchild).size() == 1;
  }));
  std::vector<long> pids = mcp_serve_start_pids(starts);
  pids.push_back(mcp_serve_numbers(grandchild)[0]);

  // This reload stops the stuck server and waits for it, holding the table.
  write_registry(false);
  Connection reload(port);
  reload.send(render({"POST", "/engine/v1/mcp/reload", hub->secret, {}, {}, {}}, port));
  ASSERT_TRUE(mcp_serve_wait([&] {
    auto logs = call(port, {"GET", "/engine/v1/mcp/servers/stuck/logs", hub->secret, {}, {}, {}});
    return logs.body.find("Stopping\u2026") != std::string::npos;
  }));
  EXPECT_EQ(call(port, {"POST", "/engine/v1/shutdown", hub->secret, {}, {}, {}}).status, 200);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get().status, 0);
  for (long pid : pids) {
    EXPECT_TRUE(mcp_serve_wait([&] { return process_ended(static_cast<std::uint32_t>(pid)); }, 5s)) << pid;
  }
}

}  // namespace
}  // namespace tessivar::testing
