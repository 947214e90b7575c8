// The JSON-RPC link against the fake MCP server speaking the protocol: the
// exact lines the engine writes, the handshake and its failures, paged tool
// listings, the response rules, the server's own requests and log lines, a
// child that stops reading, answers out of order, many calls at once and a
// call at a start.
#include "mcp/link.hpp"

#include "doubles/fake_mcp.hpp"
#include "json/value.hpp"
#include "mcp/manager.hpp"
#include "mcp_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace tessivar::mcp_link_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using mcp::McpServer;
using mcp::McpServerState;
using testing::McpRig;

// Short waits, so the failure paths are quick; the stop waits are the rig's.
// The handshake's limits stay past what a sanitized server on a loaded
// machine takes to start and answer; hasty() is for the case that waits
// them out.
mcp::McpTiming quick() {
  mcp::McpTiming t{300ms, 3000ms};
  t.initialize_timeout = 15s;
  t.list_page_timeout = 15s;
  t.call_timeout = 5s;
  t.start_wait = 7200ms;
  t.write_limit = 400ms;
  return t;
}

mcp::McpTiming hasty() {
  mcp::McpTiming t = quick();
  t.initialize_timeout = 2s;
  t.list_page_timeout = 2s;
  return t;
}

// The same with long request limits, for a test whose waits must never run
// out on a loaded machine.
mcp::McpTiming patient(std::chrono::seconds limit) {
  mcp::McpTiming t = quick();
  t.initialize_timeout = limit;
  t.list_page_timeout = limit;
  t.call_timeout = limit;
  return t;
}

struct Link {
  explicit Link(nlohmann::json env = nlohmann::json::object(), mcp::McpTiming timing = quick()) : rig(timing) {
    env["FAKE_MCP_PROTOCOL"] = "1";
    env["FAKE_MCP_RECORD"] = (rig.dir / "received").string();
    nlohmann::json entry = {{"command", doubles::fake_mcp_program().string()}, {"env", env}};
    rig.write_file(json::write_compact(nlohmann::json{{"mcpServers", {{"fake", entry}}}}));
    rig.run(rig.manager->ensure_started());
  }

  std::shared_ptr<McpServer> record() { return rig.table().at("fake"); }
  McpServer::State state() { return McpRig::state_of(*record()); }
  bool settled() {
    auto s = state().status;
    return s != McpServerState::Starting;
  }
  bool running_with_ready() {
    return state().status == McpServerState::Running &&
           has("system: Ready: " + std::to_string(state().tools.size()) + " tools.");
  }
  mcp::ReplyOutcome call(const std::string& tool, nlohmann::json arguments = nlohmann::json::object()) {
    return rig.run(rig.manager->call_tool("fake", tool, std::move(arguments)));
  }
  std::vector<std::string> received() {
    std::ifstream in(rig.dir / "received", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> log() { return rig.log_texts("fake"); }
  bool has(const std::string& line) {
    auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  McpRig rig;
};

std::string text_of(const mcp::ReplyOutcome& outcome) {
  return outcome ? json::write_compact(*outcome) : "error: " + outcome.error().message;
}

// Starts `n` echo calls at once, each with its number as the message, and
// checks that each gets its own echo within `limit`.
void link_test_own_echoes(Link& link, int n, std::chrono::seconds limit) {
  std::vector<std::future<std::optional<mcp::ReplyOutcome>>> calls;
  for (int i = 0; i < n; ++i)
    calls.push_back(link.rig.start(link.rig.manager->call_tool("fake", "echo", {{"message", std::to_string(i)}})));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(calls[i].wait_for(limit), std::future_status::ready) << i;
    EXPECT_EQ(text_of(*calls[i].get()), R"({"content":[{"text":"Echo: )" + std::to_string(i) + R"(","type":"text"}]})");
  }
}

TEST(McpLink, TheHandshakeAndACallPutTheseExactLinesOnTheWire) {
  Link link;
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }));
  auto state = link.state();
  EXPECT_EQ(state.server_name, "fake-mcp");
  EXPECT_EQ(state.server_version, "1.2.3");
  ASSERT_EQ(state.tools.size(), 3u);
  EXPECT_EQ(state.tools[0].name, "echo");

  EXPECT_EQ(text_of(link.call("echo", {{"message", "hi \"there\"\n"}})),
            R"({"content":[{"text":"Echo: hi \"there\"\n","type":"text"}]})");
  const std::vector<std::string> wire = {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"roots":{"listChanged":false}},)"
      R"("clientInfo":{"name":"tessivar","version":"0.1.32"},"protocolVersion":"2025-06-18"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})",
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi \"there\"\n"},"name":"echo"}})",
  };
  EXPECT_EQ(link.received(), wire);
  // Each line written is logged on "out" as it went, without its line feed.
  for (const auto& line : wire) EXPECT_TRUE(link.has("out: " + line)) << line;

  // A restart starts a new record, whose requests count from 1 again.
  ASSERT_TRUE(link.rig.run(link.rig.manager->sync(std::string("fake"))));
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }));
  auto lines = link.received();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4], wire[0]);
}

TEST(McpLink, ResponseRules) {
  Link link;
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }));
  struct Case {
    std::vector<std::string> lines;  // what the server prints for the call
    std::string outcome;
  };
  const Case cases[] = {
      {{R"({"id":$ID,"jsonrpc":"2.0","result":{"b":1,"a":[true]}})"}, R"({"a":[true],"b":1})"},
      {{R"({"id":$ID})"}, "null"},
      {{R"({"id":$ID,"result":null})"}, "null"},
      {{R"({"error":null,"id":$ID,"result":1})"}, "error: Unknown error"},
      {{R"({"error":"plain","id":$ID})"}, "error: Unknown error"},
      {{R"({"error":{"code":-1},"id":$ID})"}, "error: Unknown error"},
      {{R"({"error":{"code":-1,"message":"tool broke"},"id":$ID,"result":2})"}, "error: tool broke"},
      // Ids that are no unsigned integer match nothing; the real answer follows.
      {{R"({"id":"$ID","result":"string id"})", R"({"id":$ID.0,"result":"float id"})",
        R"({"id":$ID e0,"result":"bad"})", R"({"id":null,"result":"null id"})", R"({"id":$ID,"result":"real"})"},
       R"("real")"},
      // A second answer to the same id is dropped.
      {{R"({"id":$ID,"result":"first"})", R"({"id":$ID,"result":"second"})"}, R"("first")"},
      // A method that is no string makes it a response.
      {{R"({"id":$ID,"method":7,"result":"by id"})"}, R"("by id")"},
      // Leading spaces and CRLF endings are trimmed; plain text goes on.
      {{"not json at all", R"(   {"id":$ID,"result":"crlf"})"
                           "\r"},
       R"("crlf")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(link.call("raw", {{"lines", c.lines}})), c.outcome) << c.lines.back();
  }
  EXPECT_TRUE(link.has("stdout: not json at all"));
  // Every entry went with its answer, the ignored ones included.
  EXPECT_TRUE(link.record()->connection.pending.with([](auto& p) { return p.empty(); }));
}

TEST(McpLink, ListingsFollowCursorsForTwentyPagesAtMost) {
  Link link({{"FAKE_MCP_ENDLESS", "1"}});
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }));
  auto tools = link.state().tools;
  ASSERT_EQ(tools.size(), 20u);
  EXPECT_EQ(tools.front().name, "t0");
  EXPECT_EQ(tools.back().name, "t19");
  auto lines = link.received();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("\"tools/list\"") != std::string::npos; }),
            20);
  EXPECT_EQ(lines.back(), R"({"id":21,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"c19"}})");
  EXPECT_TRUE(link.has("system: Ready: 20 tools."));
}

TEST(McpLink, ToolRulesAcrossPages) {
  // Page 0 ends with the empty cursor, which still asks for the next page.
  const char* pages = R"([
    {"tools":[{"name":"a","description":"A","inputSchema":null,"title":"dropped"},{"description":"nameless"},
              {"name":3},"x",{"name":"b","description":5}],"nextCursor":""},
    {"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":7}
  ])";
  Link link({{"FAKE_MCP_PAGES", pages}});
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }));
  std::vector<std::string> got;
  for (const auto& t : link.state().tools)
    got.push_back(t.name + " | " + t.description.value_or("(none)") + " | " +
                  (t.input_schema ? json::write_compact(*t.input_schema) : "(none)"));
  EXPECT_EQ(got,
            (std::vector<std::string>{"a | A | null", "b | (none) | (none)", R"(a | (none) | {"type":"object"})"}));
  EXPECT_TRUE(link.has(R"(out: {"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":""}})"));
}

TEST(McpLink, HandshakeOutcomes) {
  struct Case {
    nlohmann::json env;
    McpServerState status;
    std::optional<std::string> error;
    bool named;                      // serverName from the answer
    std::vector<std::string> lines;  // in the log, in this order
    bool runs_out = false;           // the case waits out the handshake's limit
  };
  const Case cases[] = {
      {{{"FAKE_MCP_INIT", "refuse"}},
       McpServerState::Error,
       "Handshake failed: initialize refused",
       false,
       {"system: Handshake failed: initialize refused", "system: Process exited (code 137)."}},
      {{{"FAKE_MCP_INIT", "silent"}},
       McpServerState::Error,
       "Handshake failed: 'initialize' got no answer in 2 s.",
       false,
       {"system: Handshake failed: 'initialize' got no answer in 2 s.", "system: Process exited (code 137)."},
       true},
      {{{"FAKE_MCP_INIT", "no_info"}}, McpServerState::Running, std::nullopt, false, {"system: Ready: 3 tools."}},
      {{{"FAKE_MCP_LIST_ERROR", "no tools today"}},
       McpServerState::Running,
       std::nullopt,
       true,
       {"system: tools/list failed: no tools today", "system: Ready: 0 tools."}},
  };
  for (const auto& c : cases) {
    // Only the silent server is to run out of time; the others' answers may
    // be slow on a loaded machine.
    Link link(c.env, c.runs_out ? hasty() : patient(30s));
    auto done = [&] {
      auto l = link.log();
      return link.settled() && std::find(l.begin(), l.end(), c.lines.back()) != l.end();
    };
    ASSERT_TRUE(McpRig::eventually(done)) << c.env.dump();
    auto state = link.state();
    EXPECT_EQ(state.status, c.status) << c.env.dump();
    EXPECT_EQ(state.error, c.error) << c.env.dump();
    EXPECT_EQ(state.server_name.has_value(), c.named) << c.env.dump();
    auto log = link.log();
    auto at = log.begin();
    for (const auto& line : c.lines) {
      at = std::find(at, log.end(), line);
      EXPECT_NE(at, log.end()) << line;
    }
  }
}

TEST(McpLink, NumericServerNameIsNone) {
  Link link({{"FAKE_MCP_INIT", "numeric_name"}});
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }));
  EXPECT_FALSE(link.state().server_name);
  EXPECT_EQ(link.state().server_version, "1.0.0");
}

TEST(McpLink, TheServersOwnRequestsAndLogLines) {
  const nlohmann::json after = {
      R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":0,"method":"roots/list"})",
      R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})",
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"warning","data":"disk low"}})",
      R"({"jsonrpc":"2.0","method":"notifications/message"})",
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":2,"data":{"z":1,"a":null}}})",
      R"({"jsonrpc":"2.0","method":"notifications/other"})",
      "plain words",
      "[1,2]",
      "   ",
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"data\":\"crlf\"}}\r",
  };
  Link link({{"FAKE_MCP_AFTER_INIT", json::write_compact(after)}});
  ASSERT_TRUE(McpRig::eventually([&] { return link.has("server: [info] crlf") && link.received().size() >= 7; }));
  auto lines = link.received();
  const std::vector<std::string> answers = {
      R"({"id":"p-1","jsonrpc":"2.0","result":{}})",
      R"({"id":null,"jsonrpc":"2.0","result":{}})",
      R"({"id":0,"jsonrpc":"2.0","result":{"roots":[]}})",
      R"({"error":{"code":-32601,"message":"Method not supported: sampling/createMessage"},"id":7,"jsonrpc":"2.0"})",
  };
  for (const auto& a : answers) EXPECT_NE(std::find(lines.begin(), lines.end(), a), lines.end()) << a;
  for (const std::string line :
       {"server: [warning] disk low", "server: [info] ", R"(server: [info] {"a":null,"z":1})", "stdout: plain words",
        "stdout: [1,2]", R"(in: {"jsonrpc":"2.0","method":"notifications/other"})"})
    EXPECT_TRUE(link.has(line)) << line;
  auto log = link.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l == "stdout: " || l == "in: "; }),
            0);
}

std::size_t listings_in(const std::vector<std::string>& lines) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [](const std::string& l) { return l.find("\"tools/list\"") != std::string::npos; }));
}

TEST(McpLink, AFloodOfChangeAnnouncementsRunsOneListingAtATime) {
  // Waits long enough that no listing times out behind the flood.
  Link link({{"FAKE_MCP_LIST_CHANGED", "2000"}}, patient(60s));
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }, 60s));
  // The reader takes lines in order: once this answer is in, so is every
  // announcement, and what they asked for is listed once it all settles.
  EXPECT_EQ(text_of(link.call("echo", {{"message", "after"}})),
            R"({"content":[{"text":"Echo: after","type":"text"}]})");
  auto record = link.record();
  ASSERT_TRUE(McpRig::eventually(
      [&] {
        runtime::Permit free = record->listing_lock.try_acquire();
        return free && !record->listing_asked.load();
      },
      60s));
  // The handshake's listing and the one all announcements asked for; one
  // more when the first announcement came before the handshake's turn.
  const std::size_t listings = listings_in(link.received());
  EXPECT_GE(listings, 2u);
  EXPECT_LE(listings, 3u);
  EXPECT_EQ(link.state().status, McpServerState::Running);

  // Each run of announcements is logged once as it came and once with the
  // count of its repeats, so every one is accounted for in a few lines; and
  // 2000 lines are past a second's budget, which one line says.
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  auto accounted = [&] {
    const std::string head = "in: Repeated ", tail = " more times: " + note;
    std::size_t seen = 0, lines = 0;
    for (const std::string& line : link.log()) {
      if (line == "in: " + note) {
        ++seen;
      } else if (line.starts_with(head) && line.ends_with(tail)) {
        seen += std::stoul(line.substr(head.size(), line.size() - head.size() - tail.size()));
      } else {
        continue;
      }
      ++lines;
    }
    return std::pair(seen, lines);
  };
  EXPECT_TRUE(McpRig::eventually([&] { return accounted().first == 2000; }, 10s)) << accounted().first;
  EXPECT_LT(accounted().second, 40u);
  auto log = link.log();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "system: More than 1000 lines in a second: reading pauses until the next second."),
            1);
}

TEST(McpLink, AnAnswerPastTheLineCapFailsTheWaitingCallsAtOnce) {
  // Waits far longer than reading the line takes: the failure must come
  // from the cut line, not from a time-out.
  mcp::McpTiming timing = quick();
  timing.initialize_timeout = 30s;
  timing.list_page_timeout = 30s;
  timing.call_timeout = 120s;
  Link link(nlohmann::json::object(), timing);
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }, 30s));
  auto waiting = link.rig.start(link.rig.manager->call_tool("fake", "hang", nlohmann::json::object()));
  ASSERT_TRUE(McpRig::eventually(
      [&] { return link.record()->connection.pending.with([](auto& p) { return p.size() == 1; }); }));
  const std::string dropped = "error: A message from the server was over the 16 MiB line limit and was dropped.";
  EXPECT_EQ(text_of(link.call("oversized", {{"bytes", (16 << 20) + 100}})), dropped);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(text_of(*waiting.get()), dropped);
  // The link reads on after the cut line.
  EXPECT_EQ(text_of(link.call("echo", {{"message", "next"}})), R"({"content":[{"text":"Echo: next","type":"text"}]})");
}

TEST(McpLink, AChildThatStopsReadingFailsTheWriteWithinTheLimit) {
  Link link;
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }));
  auto stuck = link.rig.start(link.rig.manager->call_tool("fake", "stop_reading", nlohmann::json::object()));
  ASSERT_TRUE(McpRig::eventually([&] {
    auto l = link.received();
    return !l.empty() && l.back().find("stop_reading") != std::string::npos;
  }));
  // Far more than the pipe holds: the write blocks until the limit.
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(link.call("echo", {{"message", std::string(4 << 20, 'x')}})),
            "error: Write failed: the server stopped reading its input.");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
  // The writer is free again, and the cut line closed the input.
  EXPECT_EQ(text_of(link.call("echo", {{"message", "again"}})), "error: The server is not running.");
}

TEST(McpLink, CallsAnsweredOutOfOrderEachReachTheirCaller) {
  Link link;
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }));
  auto slow = link.rig.start(link.rig.manager->call_tool("fake", "delay", {{"ms", 600}, {"message", "slow"}}));
  auto fast = link.rig.start(link.rig.manager->call_tool("fake", "delay", {{"ms", 10}, {"message", "fast"}}));
  ASSERT_EQ(fast.wait_for(5s), std::future_status::ready);
  EXPECT_NE(slow.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(text_of(**fast.get()), R"({"content":[{"text":"Echo: fast","type":"text"}]})");
  EXPECT_EQ(text_of(**slow.get()), R"({"content":[{"text":"Echo: slow","type":"text"}]})");
}

// Calls sent at once share the link's writes: each still gets its own
// answer, and their lines reach the server whole, in the order of their ids.
TEST(McpLink, ThirtyTwoConcurrentCallsEachGetTheirOwnAnswer) {
  Link link({}, patient(60s));
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }));
  link_test_own_echoes(link, 32, 30s);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::uint64_t> ids;
  for (const auto& line : link.received()) {
    auto message = json::parse(line);
    ASSERT_TRUE(message) << line;
    if (message->value("method", "") == "tools/call") ids.push_back(message->at("id").get<std::uint64_t>());
  }
  ASSERT_EQ(ids.size(), 32u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_TRUE(link.record()->connection.pending.with([](auto& p) { return p.empty(); }));

  // The log, written in batches off the calls' path, keeps the wire's order
  // of the calls, and holds every answer.
  std::vector<std::uint64_t> logged_calls;
  std::set<std::uint64_t> answered;
  const auto log = link.log();
  for (const auto& entry : log) {
    const bool out = entry.starts_with("out: ");
    if (!out && !entry.starts_with("in: ")) continue;
    auto message = json::parse(entry.substr(out ? 5 : 4));
    ASSERT_TRUE(message) << entry;
    if (!message->contains("id") || !message->at("id").is_number_unsigned()) continue;
    const auto id = message->at("id").get<std::uint64_t>();
    if (out && message->value("method", "") == "tools/call") logged_calls.push_back(id);
    if (!out) answered.insert(id);
  }
  EXPECT_EQ(logged_calls, ids);
  for (auto id : ids) EXPECT_TRUE(answered.contains(id)) << id;
}

// The call's line and whether its answer came back to the thread it was
// sent from.
asio::awaitable<std::pair<mcp::ReplyOutcome, bool>> call_and_stay(std::shared_ptr<mcp::McpManager> manager,
                                                                  std::string message) {
  const auto before = std::this_thread::get_id();
  auto outcome = co_await manager->call_tool("fake", "echo", {{"message", std::move(message)}});
  co_return std::pair(std::move(outcome), std::this_thread::get_id() == before);
}

// The link's own thread (the manager's) only reads the server's output: a
// call on another thread writes its line there, at once, and is handed its
// answer there, so a busy link thread delays no call's line.
TEST(McpLink, ACallWritesFromItsOwnThreadAndIsAnsweredThere) {
  Link link;
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }));
  auto sent_while_held = [&] {
    auto lines = link.received();
    return !lines.empty() && lines.back().find("while held") != std::string::npos;
  };
  std::future<std::optional<std::pair<mcp::ReplyOutcome, bool>>> call;
  {
    auto hold = link.rig.hold_manager_thread();
    call = link.rig.start_elsewhere(call_and_stay(link.rig.manager, "while held"));
    EXPECT_TRUE(McpRig::eventually(sent_while_held));
    // The answer waits for the reader, on the held thread.
    EXPECT_NE(call.wait_for(0s), std::future_status::ready);
  }
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto [outcome, stayed] = *call.get();
  EXPECT_EQ(text_of(outcome), R"({"content":[{"text":"Echo: while held","type":"text"}]})");
  EXPECT_TRUE(stayed);
}

TEST(McpLink, CallFailures) {
  Link link;
  ASSERT_TRUE(McpRig::eventually([&] { return link.running_with_ready(); }));
  // Each failure's kind, for the caller that acts on it; the code is one.
  auto failed_as = [](const mcp::ReplyOutcome& outcome, FailureKind kind) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, kind) << outcome.error().message;
    EXPECT_EQ(outcome.error().code, "mcp_call_failed");
  };
  auto not_enabled = link.rig.run(link.rig.manager->call_tool("Fake", "echo", nlohmann::json()));
  EXPECT_EQ(text_of(not_enabled), "error: MCP server 'Fake' is not enabled.");
  failed_as(not_enabled, FailureKind::not_found);
  auto unknown = link.call("nothing-like-it");
  EXPECT_EQ(text_of(unknown), "error: Unknown tool: nothing-like-it");
  failed_as(unknown, FailureKind::refused);
  auto hung = link.call("hang");
  EXPECT_EQ(text_of(hung), "error: 'tools/call' got no answer in 5 s.");
  failed_as(hung, FailureKind::unavailable);
  EXPECT_TRUE(link.record()->connection.pending.with([](auto& p) { return p.empty(); }));
  auto exited = link.call("exit", {{"code", 3}});
  EXPECT_EQ(text_of(exited), "error: The server process exited.");
  failed_as(exited, FailureKind::unavailable);
  ASSERT_TRUE(McpRig::eventually([&] { return link.record()->exited.raised(); }));
  auto stopped = link.call("echo");
  EXPECT_EQ(text_of(stopped), "error: MCP server 'fake' is not running.");
  failed_as(stopped, FailureKind::unavailable);
  EXPECT_EQ(link.state().error, "The process exited (code 3).");
}

TEST(McpLink, ACallSentWhileItsServerStartsWaitsForRunning) {
  Link link({{"FAKE_MCP_INIT_DELAY_MS", "300"}});
  EXPECT_EQ(link.state().status, McpServerState::Starting);
  EXPECT_EQ(text_of(link.call("echo", {{"message", "early"}})),
            R"({"content":[{"text":"Echo: early","type":"text"}]})");
}

TEST(McpLink, EveryCallWaitingForTheSameStartIsWoken) {
  // Long limits: a waiter that missed the wake shows as a call that hangs,
  // and a loaded machine fails no handshake.
  mcp::McpTiming timing = patient(60s);
  timing.start_wait = 60s;
  Link link({{"FAKE_MCP_INIT_DELAY_MS", "300"}}, timing);
  ASSERT_EQ(link.state().status, McpServerState::Starting);
  link_test_own_echoes(link, 4, 10s);
}

}  // namespace
}  // namespace tessivar::mcp_link_test
