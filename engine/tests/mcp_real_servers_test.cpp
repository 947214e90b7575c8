// The engine against the real MCP servers from the npm registry (pinned in
// tests/doubles/mcp, installed by scripts/setup), configured as a user would:
// node, the package's script, then its arguments. Missing servers fail the
// tests rather than skip them.
#include "api/app_state.hpp"
#include "json/value.hpp"
#include "mcp/manager.hpp"
#include "support/started_child.hpp"
#include "support/stdio_peer.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace tessivar::mcp_real_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path kServers = TESSIVAR_MCP_SERVERS_DIR;

std::string script(const char* package) { return (kServers / package / "dist/index.js").string(); }

// A failed parse is recorded without ending the test and gives a null value, so a caller that goes
// on with at() throws, and the framework reports that as a further failure.
Json parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// The members are built before SetUp runs, so the engine already exists when mcp.json is written;
// the file must be in place before a test's first MCP request.
class RealServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(script("server-everything"))) << "run scripts/setup to install the MCP test servers";
    ASSERT_TRUE(fs::exists(script("server-filesystem"))) << "run scripts/setup to install the MCP test servers";
    fs::create_directories(allowed);
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a server can be asked to read it.
    std::ofstream(allowed / "note.txt") << "inside the allowed folder";
    std::ofstream(outside / "secret.txt") << "outside";
    Json servers = {
        {"everything",
         {{"command", "node"},
          {"args", {script("server-everything"), "stdio"}},
          {"env", {{"TESSIVAR_PROBE", "seen"}}}}},
        {"files",
         {{"command", "node"},
          {"args", {script("server-filesystem"), allowed.string()}},
          {"projectFolder", allowed.string()}}},
    };
    fs::create_directories(engine.home() / ".tessivar");
    std::ofstream(engine.home() / ".tessivar/mcp.json") << json::write_compact(Json{{"mcpServers", servers}});
  }

  testing::HttpReply call(const Json& body) {
    return engine.call(
        {"POST", "/engine/v1/mcp/call", hub, {{"Content-Type", "application/json"}}, json::write_compact(body), {}});
  }
  Json tools() { return parsed(engine.get("/engine/v1/mcp/tools", hub).body).at("tools"); }
  // Entries of one server, as the list route gives them.
  std::vector<Json> tools_of(const std::string& server) {
    std::vector<Json> out;
    for (const auto& t : tools())
      if (t.at("server") == server) out.push_back(t);
    return out;
  }
  bool has_tool(const std::string& server, const std::string& name) {
    for (const auto& t : tools_of(server))
      if (t.at("name") == name) return true;
    return false;
  }
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return testing::eventually(done, limit);
  }
  std::vector<std::string> log(const std::string& name) {
    std::vector<std::string> out;
    // The stream name becomes a prefix the tests match on: "out: " marks what the engine wrote to
    // the server, "system: " its own notes about the process.
    for (const auto& l : engine.state().mcp->log_lines(name)) out.push_back(l.stream + ": " + l.text);
    return out;
  }
  bool logged(const std::string& name, const std::string& line) {
    auto l = log(name);
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::string first_text(const testing::HttpReply& reply) {
    Json result = parsed(reply.body);
    return result.at("content").at(0).at("text").get<std::string>();
  }

  // The order of declaration matters: allowed and outside are initialised from dirs, and since
  // members are destroyed in reverse, the engine goes before the temporary folder its servers work
  // in.
  testing::TempDir dirs;
  fs::path allowed = dirs.path() / "allowed";
  fs::path outside = dirs.path();
  testing::TestEngine engine;
  std::string hub = engine.add_client("hub");
};

// What the server lists when asked directly, as (name, description, schema).
Json listed_directly(const std::vector<std::string>& args) {
  testing::StdioPeer peer("node", args);
  EXPECT_TRUE(peer.ok());
  // The handshake goes in order: the reply to id 1 is awaited before the initialized notification
  // and the tools/list request are sent, and the id then picks out the reply to each request.
  peer.write_line(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                  R"("clientInfo":{"name":"direct","version":"1"},"protocolVersion":"2025-06-18"}})");
  EXPECT_TRUE(peer.line_with(R"("id":1)"));
  peer.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  peer.write_line(R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  auto line = peer.line_with(R"("id":2)");
  EXPECT_TRUE(line);
  Json out = Json::array();
  if (!line) return out;
  Json listed = parsed(*line);
  EXPECT_TRUE(listed.contains("result")) << *line;
  // Each tool becomes an array of three, with null standing in for a missing description. The test
  // builds the engine's entries in the same shape, so the two lists can be compared whole.
  for (const auto& t : listed.at("result").at("tools"))
    out.push_back({t.at("name"), t.value("description", Json()), t.at("inputSchema")});
  return out;
}

TEST_F(RealServers, HandshakeToolListsAndCalls) {
  // Both servers start on their own schedule, so the test waits for a tool of each; get-roots-list
  // is the one called further down.
  ASSERT_TRUE(eventually([&] { return has_tool("everything", "get-roots-list") && !tools_of("files").empty(); }));
  // The handle on the table lasts only for this statement, while the copied shared pointer keeps
  // the record usable after it.
  auto record = engine.state().mcp->try_lock_table()->at("everything");
  EXPECT_EQ(record->state.copy().status, mcp::McpServerState::Running);
  EXPECT_EQ(record->state.copy().server_name, "mcp-servers/everything");

  // The filesystem server lists the same tools to anyone; each entry carries
  // the entry's project folder.
  Json engine_files = Json::array();
  for (const auto& t : tools_of("files")) {
    engine_files.push_back({t.at("name"), t.value("description", Json()), t.at("inputSchema")});
    EXPECT_EQ(t.at("projectFolder"), allowed.string());
    EXPECT_FALSE(t.contains("title"));
    EXPECT_FALSE(t.contains("annotations"));
  }
  Json direct = listed_directly({script("server-filesystem"), allowed.string()});
  // Neither side promises an order, so both lists are sorted; arrays compare element by element,
  // which here means by name first.
  std::sort(direct.begin(), direct.end());
  std::sort(engine_files.begin(), engine_files.end());
  EXPECT_EQ(engine_files, direct);

  EXPECT_EQ(call({{"server", "everything"}, {"tool", "echo"}, {"arguments", {{"message", "hi"}}}}).body,
            R"({"content":[{"text":"Echo: hi","type":"text"}]})");
  auto env = call({{"server", "everything"}, {"tool", "get-env"}});
  EXPECT_EQ(env.status, 200);
  // The tool answers with JSON as text, a space after each colon, so the search string has that
  // space and its quotes escaped.
  EXPECT_NE(first_text(env).find("\"TESSIVAR_PROBE\": \"seen\""), std::string::npos) << env.body;

  // The server asked for the roots, in its own time; the engine's answer
  // named none.
  EXPECT_TRUE(
      eventually([&] { return logged("everything", R"(out: {"id":0,"jsonrpc":"2.0","result":{"roots":[]}})"); }));
  auto roots = call({{"server", "everything"}, {"tool", "get-roots-list"}});
  EXPECT_EQ(roots.status, 200);
  EXPECT_EQ(parsed(roots.body).value("isError", false), false) << roots.body;

  auto inside = call(
      {{"server", "files"}, {"tool", "read_text_file"}, {"arguments", {{"path", (allowed / "note.txt").string()}}}});
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(first_text(inside), "inside the allowed folder");
  auto denied = call(
      {{"server", "files"}, {"tool", "read_text_file"}, {"arguments", {{"path", (outside / "secret.txt").string()}}}});
  EXPECT_EQ(denied.status, 200);  // the tool's own failure is a result
  // The default of false makes a reply without the flag fail here, while in the roots check above
  // a missing flag counts as success.
  EXPECT_EQ(parsed(denied.body).value("isError", false), true) << denied.body;
}

TEST_F(RealServers, ARestartEndsTheServerAtTheEndOfItsInput) {
  ASSERT_TRUE(eventually([&] { return has_tool("everything", "echo") && !tools_of("files").empty(); }));
  auto restart = [&](const std::string& name) {
    return engine.call({"POST", "/engine/v1/mcp/servers/" + name + "/restart", hub, {}, {}, {}}).body;
  };
  // The clock covers the whole request, because the reply comes only once the old process has
  // ended; the log line below is therefore checked without waiting.
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(restart("files"), R"({"ok":true})");
  // Ended by the closed input, before the 1.5 s after which it would be killed.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_TRUE(logged("files", "system: Process exited (code 0)."));

  // A call waiting when its server is restarted fails; the new record comes up.
  ASSERT_TRUE(eventually([&] { return has_tool("everything", "trigger-long-running-operation"); }));
  // The call blocks until the tool ends, so it runs on its own thread. Its 20 s are far longer
  // than the restart takes, which leaves it pending when the server goes.
  auto waiting = std::async(std::launch::async, [&] {
    return call({{"server", "everything"},
                 {"tool", "trigger-long-running-operation"},
                 {"arguments", {{"duration", 20}, {"steps", 2}}}});
  });
  // The restart must not come before the request has been written to the old process, or the call
  // could reach the new one and succeed. Only "out: " lines count, since the server's own tool
  // list also contains this name.
  ASSERT_TRUE(eventually([&] {
    auto l = log("everything");
    return std::count_if(l.begin(), l.end(), [](const std::string& line) {
             return line.starts_with("out: ") && line.find("trigger-long-running-operation") != std::string::npos;
           }) == 1;
  }));
  EXPECT_EQ(restart("everything"), R"({"ok":true})");
  // This returns when the old process ends, not after the tool's 20 s, and the failure reaches the
  // client as a gateway error.
  auto failed = waiting.get();
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"error":{"code":"mcp_call_failed","message":"The server process exited."}})");
  EXPECT_TRUE(eventually([&] { return has_tool("everything", "echo"); }));
}

}  // namespace
}  // namespace tessivar::mcp_real_test
