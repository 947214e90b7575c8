// The tool list, tool call and server delete routes through real sockets,
// with the fake MCP server speaking the protocol: the list's members and
// order, each call failure's reply, the array body, a client that leaves
// mid-call, and the delete with its log and file.
#include "mcp_api/mcp_api.hpp"

#include "api/app_state.hpp"
#include "doubles/fake_mcp.hpp"
#include "json/value.hpp"
#include "mcp/manager.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace tessivar::mcp_routes_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::HttpReply;

// Builds one server entry. Both parameters are copies, and the protocol switch, `command` and
// `env` are set last, so they win over the same keys in `more`: environment variables have to come
// in through `env`, other members such as `projectFolder` through `more`.
Json speaking(Json env = Json::object(), Json more = Json::object()) {
  env["FAKE_MCP_PROTOCOL"] = "1";
  more["command"] = doubles::fake_mcp_program().string();
  more["env"] = env;
  return more;
}

// The first two waits go in by position, `start_wait` by name; every other member keeps its
// default.
mcp::McpTiming route_timing() {
  mcp::McpTiming t{300ms, 3s};
  t.start_wait = 7200ms;
  return t;
}

class McpToolRoutes : public ::testing::Test {
 protected:
  std::filesystem::path registry() { return engine.home() / ".tessivar/mcp.json"; }
  // Writes the file only. The engine takes it up at a reload or, as the tests without one show, at
  // the next tool call.
  void write_registry(const Json& servers) {
    testing::put(registry(), json::write_compact(Json{{"mcpServers", servers}}));
  }
  std::string read_registry() { return testing::slurp(registry()); }
  HttpReply call(const std::string& body) {
    return engine.call({"POST", "/engine/v1/mcp/call", hub, {{"Content-Type", "application/json"}}, body, {}});
  }
  HttpReply tools() { return engine.get("/engine/v1/mcp/tools", hub); }
  HttpReply del(const std::string& name) {
    return engine.call({"DELETE", "/engine/v1/mcp/servers/" + name, hub, {}, {}, {}});
  }
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return testing::eventually(done, limit);
  }
  // Counts "Ready: " log lines rather than servers, so the number is right only while each server
  // has started once. With "a" and "b" up, "c" refusing and "d" unable to start, it is 2.
  bool all_running(std::size_t servers) {
    std::size_t ready = 0;
    for (const char* name : {"a", "b", "c", "d"})
      for (const auto& l : engine.state().mcp->log_lines(name)) ready += l.text.starts_with("Ready: ");
    return ready >= servers;
  }

  // Must stay above `hub`: members are initialised in the order of declaration, and `hub` gets its
  // secret from this engine.
  testing::TestEngine engine{testing::TestEngineOptions{.mcp_timing = route_timing()}};
  std::string hub = engine.add_client("hub");
};

TEST_F(McpToolRoutes, TheToolListShowsRunningServersInOrderWithoutNullMembers) {
  EXPECT_EQ(tools().body, R"({"tools":[]})");  // the first use: nothing configured yet

  // One page with two tools whose names differ only in case. "Z" (0x5A) sorts before "z" (0x7A),
  // so the expected list turns round the order given here. Neither has an `inputSchema`, and "z"
  // has no description: such members must be absent, not null.
  const Json pages_b =
      Json::array({{{"tools", Json::array({{{"name", "z"}}, {{"name", "Z"}, {"description", "up"}}})}}});
  // "b" has its folder repeated on each of its tools, while the 5 of "a" is no string and is
  // dropped without costing "a" its tools. "c" and "d" never become ready, so nothing of theirs is
  // listed.
  write_registry({{"b", speaking({{"FAKE_MCP_PAGES", json::write_compact(pages_b)}}, {{"projectFolder", "/work/p"}})},
                  {"a", speaking({}, {{"projectFolder", 5}})},
                  {"c", speaking({{"FAKE_MCP_INIT", "refuse"}})},
                  {"d", {{"command", "/no/such/program"}}}});
  ASSERT_EQ(engine.call({"POST", "/engine/v1/mcp/reload", hub, {}, {}, {}}).status, 200);
  // The reload's 200 does not promise that the servers are ready. Two is the most that can be
  // reached here, as only "a" and "b" can get there.
  ASSERT_TRUE(eventually([&] { return all_running(2); }));
  EXPECT_EQ(
      tools().body,
      R"({"tools":[)"
      R"({"description":"Echoes after a while","inputSchema":{"type":"object"},"name":"delay","server":"a"},)"
      R"({"description":"Echoes the message","inputSchema":{"properties":{"message":{"type":"string"}},"type":"object"},"name":"echo","server":"a"},)"
      R"({"inputSchema":{"type":"object"},"name":"raw","server":"a"},)"
      R"({"description":"up","name":"Z","projectFolder":"/work/p","server":"b"},)"
      R"({"name":"z","projectFolder":"/work/p","server":"b"}]})");
}

TEST_F(McpToolRoutes, CallRepliesAndFailures) {
  write_registry({{"fake", speaking()}, {"broken", {{"command", "/no/such/program"}}}});
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::string echo = R"({"content":[{"text":"Echo: hi","type":"text"}]})";
  // An array body is read by position: server, tool, arguments. Missing and null arguments both
  // echo an empty message. A result with `isError` is still the tool's answer and passes through
  // with 200; 502 is for calls that bring no result, and 422 for a body without its tool.
  const Case cases[] = {
      {R"({"server":"fake","tool":"echo","arguments":{"message":"hi"}})", 200, echo},
      {R"(["fake","echo",{"message":"hi"}])", 200, echo},
      {R"(["fake","echo"])", 200, R"({"content":[{"text":"Echo: ","type":"text"}]})"},  // arguments default
      {R"({"tool":"echo","server":"fake","arguments":null,"extra":1})", 200,
       R"({"content":[{"text":"Echo: ","type":"text"}]})"},
      {R"({"server":"fake","tool":"raw","arguments":{"lines":["{\"id\":$ID,\"result\":{\"isError\":true}}"]}})", 200,
       R"({"isError":true})"},
      {R"({"server":"nope","tool":"echo"})", 502,
       R"({"error":{"code":"mcp_call_failed","message":"MCP server 'nope' is not enabled."}})"},
      {R"({"server":"broken","tool":"echo"})", 502,
       R"({"error":{"code":"mcp_call_failed","message":"MCP server 'broken' is not running."}})"},
      {R"({"server":"fake","tool":"missing"})", 502,
       R"({"error":{"code":"mcp_call_failed","message":"Unknown tool: missing"}})"},
      {R"({"server":"fake"})", 422, ""},
  };
  // No reload comes first, so the first call itself has to get "fake" started.
  for (const auto& c : cases) {
    auto reply = call(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    // An empty `reply` means that only the status is checked.
    if (!c.reply.empty()) EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  // Each call counted as a job while it ran, and none is left counted.
  EXPECT_EQ(engine.state().lifecycle->jobs(), 0u);
}

TEST_F(McpToolRoutes, AClientThatLeavesMidCallLeavesNoPendingEntry) {
  write_registry({{"fake", speaking({{"FAKE_MCP_RECORD", (engine.home() / "received").string()}})}});
  // A finished call first, so that the server is up and in the table before its record is looked
  // for.
  ASSERT_EQ(call(R"({"server":"fake","tool":"echo"})").status, 200);
  std::shared_ptr<mcp::McpServer> held;
  // The lock may be refused while the engine holds the table, hence the retries. It is released at
  // the end of each try; the shared pointer keeps the record, so `pending` can be watched without
  // holding up the engine.
  ASSERT_TRUE(eventually([&] {
    auto table = engine.state().mcp->try_lock_table();
    if (table && table->contains("fake")) held = table->at("fake");
    return held != nullptr;
  }));
  auto record = [&] { return held; };
  {
    // The end of this block destroys the connection, which is how the client leaves.
    testing::Connection c(engine.port());
    c.send(testing::render({"POST",
                            "/engine/v1/mcp/call",
                            hub,
                            {{"Content-Type", "application/json"}},
                            R"({"server":"fake","tool":"hang"})",
                            {}},
                           engine.port()));
    // Without this wait the check for an empty `pending` could pass before the call had even
    // arrived.
    ASSERT_TRUE(eventually([&] { return record()->connection.pending.with([](auto& p) { return p.size() == 1; }); }));
  }
  EXPECT_TRUE(eventually([&] { return record()->connection.pending.with([](auto& p) { return p.empty(); }); }));
  EXPECT_TRUE(eventually([&] { return engine.state().lifecycle->jobs() == 0; }));
}

TEST_F(McpToolRoutes, DeleteRemovesTheEntryStopsTheServerAndClearsItsLog) {
  // Before any file: the delete writes one with no servers.
  EXPECT_EQ(del("ghost").body, R"({"ok":true})");
  EXPECT_EQ(read_registry(), "{\n  \"mcpServers\": {}\n}");

  write_registry({{"keep", speaking()}, {"gone", speaking()}, {"third", speaking()}});
  ASSERT_EQ(call(R"({"server":"gone","tool":"echo"})").status, 200);
  // Shows that there was a log to clear, or the check after the delete would prove nothing.
  ASSERT_FALSE(engine.state().mcp->log_lines("gone").empty());

  EXPECT_EQ(del("gone").body, R"({"ok":true})");
  // Checked without waiting: the log must be gone by the time the delete replies.
  EXPECT_TRUE(engine.state().mcp->log_lines("gone").empty());
  // "Not enabled" rather than "not running": the entry itself is gone, so the call cannot start
  // the server again.
  EXPECT_EQ(call(R"({"server":"gone","tool":"echo"})").body,
            R"({"error":{"code":"mcp_call_failed","message":"MCP server 'gone' is not enabled."}})");
  EXPECT_EQ(read_registry().find("\"gone\""), std::string::npos);
  EXPECT_EQ(call(R"({"server":"keep","tool":"echo"})").status, 200);

  // An unknown name still rewrites the file with the same servers.
  const std::string before = read_registry();
  std::filesystem::remove(registry());
  // `before` is the engine's own indented text for these two servers. The same servers now go in
  // as compact text, so the match below can come only from a rewrite by the delete.
  write_registry({{"keep", speaking()}, {"third", speaking()}});
  EXPECT_EQ(del("no%20such").body, R"({"ok":true})");
  EXPECT_EQ(read_registry(), before);

  // Two deletes at once each remove their own entry.
  auto first = std::async(std::launch::async, [&] { return del("keep"); });
  // Both deletes read, change and write the same file. If they interleaved, the later write would
  // bring back the entry the other had removed, and the file would not end up empty.
  auto second = std::async(std::launch::async, [&] { return del("third"); });
  EXPECT_EQ(first.get().body, R"({"ok":true})");
  EXPECT_EQ(second.get().body, R"({"ok":true})");
  EXPECT_EQ(read_registry(), "{\n  \"mcpServers\": {}\n}");

  // A file that cannot be read is reported and left alone.
  std::ofstream(registry(), std::ios::binary) << "[1]";
  // "[1]" parses as JSON but is no object. The delete must fail before it writes, so the file
  // keeps its exact text.
  auto refused = del("keep");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find(R"("code":"mcp_failed")"), std::string::npos);
  EXPECT_EQ(read_registry(), "[1]");
}

}  // namespace
}  // namespace tessivar::mcp_routes_test
