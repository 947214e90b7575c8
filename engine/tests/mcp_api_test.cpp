// The MCP routes through real sockets, with the fake MCP server as the
// configured program: reload and restart with their replies and events, the
// logs routes, and no env value in any log line, event or engine.log.
#include "mcp_api/mcp_api.hpp"

#include "mcp_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using namespace std::chrono_literals;

class McpRoutes : public McpEngineTest {
 protected:
  HttpReply logs(const std::string& name) { return get("/engine/v1/mcp/servers/" + name + "/logs"); }
};

TEST_F(McpRoutes, NothingRunsUntilAReloadStartsTheEnabledServers) {
  write_registry(R"({"mcpServers":{"fs":)" + fake_mcp_entry() + R"(,"off":)" + fake_mcp_entry({{"disabled", true}}) +
                 "}}");
  EXPECT_EQ(manager().config_file(), engine.home() / ".tessivar/mcp.json");
  EXPECT_EQ(manager().version, "0.1.32");
  // Writing mcp.json alone starts nothing; the flag is still false until the reload below.
  EXPECT_FALSE(manager().started.load());
  EXPECT_TRUE(manager().live_children().empty());

  auto reply = post("/engine/v1/mcp/reload");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_TRUE(manager().started.load());
  // Two entries but one child: "off" is disabled.
  EXPECT_EQ(manager().live_children().size(), 1u);

  // The one started server gives a log event and the reload a change event with an empty object;
  // the disabled entry adds neither.
  auto seen = mcp_events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, "mcp.log");
  EXPECT_EQ(seen[0].data.at("name"), "fs");
  EXPECT_EQ(seen[0].data.at("entry").at("text"), "Starting: " + doubles::fake_mcp_program().string());
  EXPECT_EQ(seen[1].kind, "mcp.changed");
  EXPECT_EQ(json::write_compact(seen[1].data), "{}");

  auto lines = logs("fs");
  EXPECT_EQ(lines.status, 200);
  EXPECT_EQ(lines.header("content-type"), "application/json");
  // The time is taken from the event, so the listing has to show the very line that was announced.
  const std::uint64_t ts = seen[0].data.at("entry").at("ts").get<std::uint64_t>();
  // The link's initialize line may follow it.
  EXPECT_TRUE(lines.body.starts_with(R"([{"ts":)" + std::to_string(ts) + R"(,"stream":"system","text":"Starting: )" +
                                     doubles::fake_mcp_program().string() + R"("})"))
      << lines.body;
  // A server that never ran has an empty log, not an error.
  EXPECT_EQ(logs("off").body, "[]");
}

TEST_F(McpRoutes, RestartAndItsFailures) {
  write_registry(R"({"mcpServers":{"fs":)" + fake_mcp_entry() + "}}");
  // A restart also counts as the first use.
  EXPECT_EQ(post("/engine/v1/mcp/servers/fs/restart").body, R"({"ok":true})");
  ASSERT_EQ(manager().live_children().size(), 1u);
  const auto first = manager().live_children()[0];

  EXPECT_EQ(post("/engine/v1/mcp/servers/fs/restart").body, R"({"ok":true})");
  // A count of one would also hold before the old child is gone, so the wait asks for a different
  // child than the first as well.
  ASSERT_TRUE(eventually([&] {
    auto kids = manager().live_children();
    return kids.size() == 1 && kids[0] != first;
  }));
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& l : log_outside_link("fs")) out.push_back(l.text);
    return out;
  };
  // The four lines are start, stop, exit and second start; waiting for all of them keeps the
  // indexing below in range.
  ASSERT_TRUE(eventually([&] { return texts().size() == 4; }));
  EXPECT_EQ(texts()[1], "Stopping\u2026");
  EXPECT_EQ(texts()[2], "Process exited (code 0).");
  EXPECT_TRUE(texts()[3].starts_with("Starting: "));

  // Names are not held to the name rule; an unknown one changes nothing.
  EXPECT_EQ(post("/engine/v1/mcp/servers/no%20such%20server/restart").body, R"({"ok":true})");
  EXPECT_EQ(manager().live_children().size(), 1u);

  // Valid JSON of the wrong shape, an array where an object is expected, which the reload refuses
  // with 400.
  write_registry("[1,2]");
  auto broken = post("/engine/v1/mcp/reload");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body,
            R"({"error":{"code":"mcp_failed","message":"mcp.json could not be read: invalid type: sequence, )"
            R"(expected struct McpFile at line 1 column 0. Fix the file or delete it."}})");
  EXPECT_EQ(manager().live_children().size(), 1u);  // the servers are left as they were
}

TEST_F(McpRoutes, ClearingALog) {
  // Lines are kept by name, so a log can exist with no registry written and no child running.
  manager().append_log("fs", "stderr", "one");
  EXPECT_NE(logs("fs").body, "[]");
  auto cleared = del("/engine/v1/mcp/servers/fs/logs");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"ok":true})");
  EXPECT_EQ(logs("fs").body, "[]");
  // Clearing a name that has no log succeeds too.
  EXPECT_EQ(del("/engine/v1/mcp/servers/never/logs").body, R"({"ok":true})");
  EXPECT_EQ(engine.get("/engine/v1/mcp/servers/fs/logs").status, 426);  // the guard answers first, as everywhere
}

TEST_F(McpRoutes, EnvValuesReachNoLogEventOrEngineLog) {
  const std::string secret = "sk-test-9f8e7d6c5b4a";
  // One server starts and prints to stderr, the other names a program that does not exist, so both
  // the started and the failed path are searched for the value.
  write_registry(R"({"mcpServers":{"keyed":)" +
                 fake_mcp_entry({{"env", {{"API_KEY", secret}, {"FAKE_MCP_STDERR", "ready\n"}}}}) +
                 R"(,"broken":{"command":"no-such-mcp-program","env":{"API_KEY":")" + secret + R"("}}}})");
  EXPECT_EQ(post("/engine/v1/mcp/reload").status, 200);
  // Waits for the start line and the stderr line, since the second arrives only once the child has
  // run.
  ASSERT_TRUE(eventually([&] { return log_outside_link("keyed").size() == 2; }));
  EXPECT_EQ(log_outside_link("keyed")[1].text, "ready");
  EXPECT_EQ(post("/engine/v1/mcp/servers/keyed/restart").status, 200);

  for (const char* name : {"keyed", "broken"}) {
    auto body = logs(name).body;
    // Variable names may show, values may not. Finding the name first also rules out that the
    // value is absent merely because the log is empty.
    EXPECT_NE(body.find("(env: API_KEY"), std::string::npos) << body;
    EXPECT_EQ(body.find(secret), std::string::npos) << body;
  }
  // Nothing has drained the subscription before this, so the loop covers the events of both the
  // reload and the restart.
  for (const auto& e : mcp_events()) EXPECT_EQ(json::write_compact(e.data).find(secret), std::string::npos);
  std::string text = slurp(engine.home() / ".tessivar/engine/logs/engine.log");
  EXPECT_EQ(text.find(secret), std::string::npos);
}

}  // namespace
}  // namespace tessivar::testing
