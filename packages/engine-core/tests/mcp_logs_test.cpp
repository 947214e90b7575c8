// A name's log: the cut of a long text, the bound of 2000 lines, the event
// of every append, and clearing and moving a log.
#include "mcp/manager.hpp"

#include "json/value.hpp"
#include "mcp_rig.hpp"

#include <gtest/gtest.h>

namespace tessivar::mcp {
namespace {

using testing::McpRig;

// The cap is 4000 bytes of text; the marker comes on top of that and is not counted against it.
TEST(McpLogClip, CutsAtACharacterBoundaryAndCountsEveryByte) {
  const std::string marker1 = " \u2026 [1 bytes omitted]";
  const struct {
    const char* name;
    std::string text;
    // Bytes the caller lost before the text got here. They join the count in the marker, and any
    // such loss brings a marker even when the text itself fits. In the longest row the clip drops
    // 1048576 - 4000 bytes and the caller 5000000 - 1048576, which makes 4996000.
    std::uint64_t dropped;
    std::string expected;
  } cases[] = {
      {"fits", std::string(4000, 'a'), 0, std::string(4000, 'a')},
      {"one over", std::string(4001, 'a'), 0, std::string(4000, 'a') + marker1},
      // "é" takes bytes 3999 and 4000: both go.
      {"inside a character", std::string(3999, 'a') + "\u00e9" + "b", 0,
       std::string(3999, 'a') + " \u2026 [3 bytes omitted]"},
      {"cut at the reader", std::string(10, 'a'), 5, std::string(10, 'a') + " \u2026 [5 bytes omitted]"},
      {"far past the reader's cap", std::string(1 << 20, 'x'), 5'000'000 - (1 << 20),
       std::string(4000, 'x') + " \u2026 [4996000 bytes omitted]"},
      {"empty", "", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_log_text(c.text, c.dropped), c.expected) << c.name;
}

TEST(McpLogs, KeepsTheLast2000LinesAndPublishesEach) {
  McpRig rig;
  for (int i = 1; i <= 2001; ++i) rig.manager->append_log("fs", "stderr", "line " + std::to_string(i));
  auto lines = rig.manager->log_lines("fs");
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front().text, "line 2");
  EXPECT_EQ(lines.back().text, "line 2001");
  EXPECT_EQ(lines.back().stream, "stderr");
  EXPECT_GT(lines.back().ts, 1'600'000'000'000u);
  EXPECT_TRUE(rig.manager->log_lines("other").empty());

  // Each append is one event; the bus keeps the last 512 of the 2001.
  auto lag = rig.events.try_read();
  // A subscriber that fell behind gets the lag notice before the events still kept. It has to be
  // taken out here, since std::get in the loop below throws on anything but an EngineEvent.
  ASSERT_TRUE(lag && std::holds_alternative<runtime::Lagged>(*lag));
  std::optional<runtime::EngineEvent> last;
  while (auto r = rig.events.try_read()) last = std::get<runtime::EngineEvent>(*r);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, "mcp.log");
  // Comparing the whole text also pins the member order and shows that the event carries the same
  // ts as the stored line.
  EXPECT_EQ(json::write_compact(last->data), R"({"entry":{"stream":"stderr","text":"line 2001","ts":)" +
                                                 std::to_string(lines.back().ts) + R"(},"name":"fs"})");
}

TEST(McpLogs, TheEventCarriesTheCutText) {
  McpRig rig;
  rig.manager->append_log("mcp", "system", std::string(4001, 'z'));
  auto r = rig.events.try_read();
  ASSERT_TRUE(r);
  const auto& e = std::get<runtime::EngineEvent>(*r);
  // The stored line is the reference, so subscribers and later readers of the log have to see the
  // same cut.
  EXPECT_EQ(e.data.at("entry").at("text"), rig.manager->log_lines("mcp").at(0).text);
  EXPECT_EQ(e.data.at("name"), "mcp");
  EXPECT_TRUE(e.data.at("entry").at("text").get<std::string>().ends_with("[1 bytes omitted]"));
}

TEST(McpLogs, SecretsNeverReachALineOrAnEvent) {
  McpRig rig;
  const std::string key = "sk-proj4f9Qw2LmZx81KdTe";
  const std::string secret = "tsv-cli-0f4c9a7d2b1e8f6a3c5d7e9b";
  const struct {
    const char* name;
    std::string text;
    // Redaction comes before the cut, and the marker counts redacted bytes. In the last row the
    // 23-byte key shrinks to 13, so the text is 3980 + 1 + 13 + 100 = 4094 bytes: 6 of the spaces
    // fit and 94 bytes are omitted. Cutting first would have left 19 bytes of the key in the line.
    std::string kept;
  } cases[] = {
      {"tool arguments",
       R"({"params":{"arguments":{"key":")" + key + R"(","secret":")" + secret + R"("},"name":"echo"}})",
       R"({"params":{"arguments":{"key":"sk-[redacted]","secret":"tsv-cli-[redacted]"},"name":"echo"}})"},
      {"a bearer header in a server's error", "401 from upstream: Authorization: Bearer abc.def-ghi",
       "401 from upstream: Authorization: Bearer [redacted]"},
      // Where the clip cuts through a key, no part of it stays.
      {"a key across the cut", std::string(3980, 'a') + " " + key + std::string(100, ' '),
       std::string(3980, 'a') + " sk-[redacted]" + std::string(6, ' ') + " \u2026 [94 bytes omitted]"},
  };
  // The cases share one rig and one log, so old events are drained before each append; the next
  // read is then this case's event, and back() is its line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)rig.event_kinds();
    rig.manager->append_log("fs", "out", c.text);
    EXPECT_EQ(rig.manager->log_lines("fs").back().text, c.kept);
    auto r = rig.events.try_read();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<runtime::EngineEvent>(*r).data.at("entry").at("text"), c.kept);
  }
}

TEST(McpLogs, ClearAndRename) {
  McpRig rig;
  rig.manager->append_log("a", "system", "one");
  rig.manager->append_log("b", "system", "two");
  rig.manager->rename_log("a", "b");  // replaces b's lines
  EXPECT_TRUE(rig.manager->log_lines("a").empty());
  ASSERT_EQ(rig.manager->log_lines("b").size(), 1u);
  EXPECT_EQ(rig.manager->log_lines("b")[0].text, "one");
  rig.manager->rename_log("nothing", "b");  // no log to move: b keeps its own
  EXPECT_EQ(rig.manager->log_lines("b").size(), 1u);

  (void)rig.event_kinds();
  // The appends above published events, so the queue had to be emptied first for the check below
  // to speak of the clears alone.
  rig.manager->clear_log("b");
  rig.manager->clear_log("never");
  EXPECT_TRUE(rig.manager->log_lines("b").empty());
  EXPECT_TRUE(rig.event_kinds().empty());  // clearing is not announced
  // A cleared name takes new lines again, and an empty text still counts as a line.
  rig.manager->append_log("b", "system", "");
  ASSERT_EQ(rig.manager->log_lines("b").size(), 1u);
  EXPECT_EQ(rig.manager->log_lines("b")[0].text, "");
}

}  // namespace
}  // namespace tessivar::mcp
