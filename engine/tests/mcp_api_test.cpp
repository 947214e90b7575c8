// The MCP routes through real sockets, with the fake MCP server as the
// configured program: reload and restart with their replies and events, the
// logs routes, and no env value in any log line, event or engine.log.
#include "mcp_api/mcp_api.hpp"

#include "api/app_state.hpp"
#include "doubles/fake_mcp.hpp"
#include "json/value.hpp"
#include "mcp/manager.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string fake_server(const Json& more = Json::object()) {
  Json entry = more;
  entry["command"] = doubles::fake_mcp_program().string();
  return json::write_compact(entry);
}

class McpRoutes : public ::testing::Test {
 protected:
  static bool is_link_line(const runtime::EngineEvent& e) {
    return e.kind == "mcp.log" && e.data.at("entry").at("stream") == "out";
  }
  // A name's log without the lines the link writes.
  std::vector<records::LogLine> outside_link(const std::string& name) {
    std::vector<records::LogLine> out;
    for (auto& l : engine.state().mcp->log_lines(name))
      if (l.stream != "out") out.push_back(l);
    return out;
  }
  void write_registry(const std::string& text) {
    std::filesystem::create_directories(engine.home() / ".tessivar");
    std::ofstream(engine.home() / ".tessivar/mcp.json", std::ios::binary) << text;
  }
  HttpReply post(const std::string& target) { return engine.call({"POST", target, hub, {}, {}, {}}); }
  HttpReply del(const std::string& target) { return engine.call({"DELETE", target, hub, {}, {}, {}}); }
  HttpReply logs(const std::string& name) { return engine.get("/engine/v1/mcp/servers/" + name + "/logs", hub); }
  // The MCP events published so far.
  std::vector<runtime::EngineEvent> events_so_far() {
    std::vector<runtime::EngineEvent> out;
    while (auto next = events.try_read()) {
      auto* e = std::get_if<runtime::EngineEvent>(&*next);
      // The initialize line the link writes to every started child is left out.
      if (e != nullptr && e->kind.starts_with("mcp.") && !is_link_line(*e)) out.push_back(*e);
    }
    return out;
  }
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TestEngine engine{TestEngineOptions{.mcp_timing = {300ms, 3s}}};
  std::string hub = engine.add_client("hub");
  runtime::EventSubscription events = runtime::subscribe(engine.state().events);
};

TEST_F(McpRoutes, NothingRunsUntilAReloadStartsTheEnabledServers) {
  write_registry(R"({"mcpServers":{"fs":)" + fake_server() + R"(,"off":)" + fake_server({{"disabled", true}}) + "}}");
  mcp::McpManager& manager = *engine.state().mcp;
  EXPECT_EQ(manager.config_path, engine.home() / ".tessivar/mcp.json");
  EXPECT_EQ(manager.version, "0.1.32");
  EXPECT_FALSE(manager.started.load());
  EXPECT_TRUE(manager.live_children().empty());

  auto reply = post("/engine/v1/mcp/reload");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_TRUE(manager.started.load());
  EXPECT_EQ(manager.live_children().size(), 1u);

  auto seen = events_so_far();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, "mcp.log");
  EXPECT_EQ(seen[0].data.at("name"), "fs");
  EXPECT_EQ(seen[0].data.at("entry").at("text"), "Starting: " + doubles::fake_mcp_program().string());
  EXPECT_EQ(seen[1].kind, "mcp.changed");
  EXPECT_EQ(json::write_compact(seen[1].data), "{}");

  auto lines = logs("fs");
  EXPECT_EQ(lines.status, 200);
  EXPECT_EQ(lines.header("content-type"), "application/json");
  const std::uint64_t ts = seen[0].data.at("entry").at("ts").get<std::uint64_t>();
  EXPECT_TRUE(lines.body.starts_with(R"([{"ts":)" + std::to_string(ts) + R"(,"stream":"system","text":"Starting: )" +
                                     doubles::fake_mcp_program().string() + R"("})"))
      << lines.body;
  EXPECT_EQ(logs("off").body, "[]");
}

TEST_F(McpRoutes, RestartAndItsFailures) {
  write_registry(R"({"mcpServers":{"fs":)" + fake_server() + "}}");
  // A restart also counts as the first use.
  EXPECT_EQ(post("/engine/v1/mcp/servers/fs/restart").body, R"({"ok":true})");
  ASSERT_EQ(engine.state().mcp->live_children().size(), 1u);
  const auto first = engine.state().mcp->live_children()[0];

  EXPECT_EQ(post("/engine/v1/mcp/servers/fs/restart").body, R"({"ok":true})");
  ASSERT_TRUE(eventually([&] {
    auto kids = engine.state().mcp->live_children();
    return kids.size() == 1 && kids[0] != first;
  }));
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& l : outside_link("fs")) out.push_back(l.text);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return texts().size() == 4; }));
  EXPECT_EQ(texts()[1], "Stopping\u2026");
  EXPECT_EQ(texts()[2], "Process exited (code 0).");
  EXPECT_TRUE(texts()[3].starts_with("Starting: "));

  // Names are not held to the name rule; an unknown one changes nothing.
  EXPECT_EQ(post("/engine/v1/mcp/servers/no%20such%20server/restart").body, R"({"ok":true})");
  EXPECT_EQ(engine.state().mcp->live_children().size(), 1u);

  write_registry("[1,2]");
  auto broken = post("/engine/v1/mcp/reload");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body,
            R"({"error":{"code":"mcp_failed","message":"mcp.json could not be read: invalid type: sequence, )"
            R"(expected struct McpFile at line 1 column 0. Fix the file or delete it."}})");
  EXPECT_EQ(engine.state().mcp->live_children().size(), 1u);  // the servers are left as they were
}

TEST_F(McpRoutes, ClearingALog) {
  engine.state().mcp->append_log("fs", "stderr", "one");
  EXPECT_NE(logs("fs").body, "[]");
  auto cleared = del("/engine/v1/mcp/servers/fs/logs");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"ok":true})");
  EXPECT_EQ(logs("fs").body, "[]");
  EXPECT_EQ(del("/engine/v1/mcp/servers/never/logs").body, R"({"ok":true})");
  EXPECT_EQ(engine.get("/engine/v1/mcp/servers/fs/logs").status, 426);  // the guard answers first, as everywhere
}

TEST_F(McpRoutes, EnvValuesReachNoLogEventOrEngineLog) {
  const std::string secret = "sk-test-9f8e7d6c5b4a";
  write_registry(R"({"mcpServers":{"keyed":)" +
                 fake_server({{"env", {{"API_KEY", secret}, {"FAKE_MCP_STDERR", "ready\n"}}}}) +
                 R"(,"broken":{"command":"no-such-mcp-program","env":{"API_KEY":")" + secret + R"("}}}})");
  EXPECT_EQ(post("/engine/v1/mcp/reload").status, 200);
  ASSERT_TRUE(eventually([&] { return outside_link("keyed").size() == 2; }));
  EXPECT_EQ(outside_link("keyed")[1].text, "ready");
  EXPECT_EQ(post("/engine/v1/mcp/servers/keyed/restart").status, 200);

  for (const char* name : {"keyed", "broken"}) {
    auto body = logs(name).body;
    EXPECT_NE(body.find("(env: API_KEY"), std::string::npos) << body;
    EXPECT_EQ(body.find(secret), std::string::npos) << body;
  }
  for (const auto& e : events_so_far()) EXPECT_EQ(json::write_compact(e.data).find(secret), std::string::npos);
  std::ifstream log(engine.home() / ".tessivar/engine/logs/engine.log");
  std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text.find(secret), std::string::npos);
}

}  // namespace
}  // namespace tessivar::testing
