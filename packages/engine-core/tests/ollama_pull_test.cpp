// Reading a pull's answer: the folding of layer sizes into progress that
// never goes back, the line splitting, and the 250 ms spacing of events on
// an injected clock.
#include "ollama/pull.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessivar::ollama {
namespace {

using Json = nlohmann::json;
using std::nullopt;

// Text that does not parse becomes a null Json, so a mistyped table line would be folded as a
// value without members and show up only through the sizes it fails to give.
Json line(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : Json();
}

// The expected sizes are sums over the layers seen so far, not the line's own numbers. In the
// shrinking case, layer a goes from 90 of 100 to a total of 50, so its 90 is capped and 50 of 50
// is shown. Layer b then adds 0 of 100: the sum is only 50 of 150, but the peak of 90 is shown.
// Success reports the total as completed, and where the peak is larger, as with 90 against 50,
// both numbers take the peak.
TEST(PullProgressTest, FoldsLinesAsATable) {
  struct Step {
    std::string line;
    // nullopt means that no layer size is known yet, which the events write as null. It is not the
    // same as 0, which a bare success gives for both numbers.
    std::optional<std::uint64_t> completed;
    std::optional<std::uint64_t> total;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"null before any layer, then the layer's sizes",
       {{R"({"status":"pulling manifest"})", nullopt, nullopt},
        {R"({"status":"pulling a","digest":"a","total":100,"completed":40})", 40, 100}}},
      {"a bare success carries 0 and 0", {{R"({"status":"success"})", 0, 0}}},
      {"total without digest changes nothing", {{R"({"status":"x","total":100,"completed":10})", nullopt, nullopt}}},
      {"completed above total counts as total",
       {{R"({"status":"x","digest":"a","total":100,"completed":500})", 100, 100}}},
      {"a lower completed for the same digest keeps the higher",
       {{R"({"status":"x","digest":"a","total":100,"completed":60})", 60, 100},
        {R"({"status":"x","digest":"a","total":100,"completed":20})", 60, 100}}},
      {"negative and fractional completed count as 0",
       {{R"({"status":"x","digest":"a","total":100,"completed":-5})", 0, 100},
        {R"({"status":"x","digest":"b","total":100,"completed":2.5})", 0, 200}}},
      {"a fractional total changes nothing",
       {{R"({"status":"x","digest":"a","total":10.5,"completed":1})", nullopt, nullopt}}},
      {"two layers add up; success shows the whole",
       {{R"({"status":"x","digest":"a","total":100,"completed":100})", 100, 100},
        {R"({"status":"x","digest":"b","total":50,"completed":10})", 110, 150},
        {R"({"status":"success"})", 150, 150}}},
      {"the peak never goes back when a layer's total shrinks",
       {{R"({"status":"x","digest":"a","total":100,"completed":90})", 90, 100},
        {R"({"status":"x","digest":"a","total":50,"completed":10})", 50, 50},
        {R"({"status":"x","digest":"b","total":100,"completed":0})", 90, 150},
        {R"({"status":"success"})", 150, 150}}},
      {"success after a shrunken total shows the peak",
       {{R"({"status":"x","digest":"a","total":100,"completed":90})", 90, 100},
        {R"({"status":"x","digest":"a","total":50,"completed":50})", 50, 50},
        {R"({"status":"success"})", 90, 90}}},
      {"sums saturate",
       {{R"({"status":"x","digest":"a","total":18446744073709551615,"completed":18446744073709551615})",
         18446744073709551615u, 18446744073709551615u},
        {R"({"status":"x","digest":"b","total":10,"completed":10})", 18446744073709551615u, 18446744073709551615u}}},
      {"a status that is not text is empty", {{R"({"status":5})", nullopt, nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the digests a and b with other sizes, so each case needs its own tracker; a
    // shared one would carry layers and the peak over.
    PullTracker tracker;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.line);
      PullStatus s = parse_pull_progress(tracker, line(step.line));
      // Both sides are optionals, so a 0 where nullopt is expected fails, and so does the reverse.
      EXPECT_EQ(s.completed, step.completed);
      EXPECT_EQ(s.total, step.total);
    }
  }
  // The status text belongs to the line just read: a number gives an empty text, and the next line
  // on the same tracker gives its own.
  PullTracker tracker;
  EXPECT_EQ(parse_pull_progress(tracker, line(R"({"status":5})")).status, "");
  EXPECT_EQ(parse_pull_progress(tracker, line(R"({"status":"verifying"})")).status, "verifying");
}

// The splitter keeps an unfinished tail between feeds and puts it before the next chunk, so the
// order of these calls matters. Returned lines keep their line feed, and an empty line comes out
// as a lone line feed.
TEST(PullProgressTest, SplitsCompleteLinesOnly) {
  LineSplitter s;
  EXPECT_TRUE(s.feed("{\"a\":").empty());
  EXPECT_EQ(s.feed("1}\n{\"b\":2}\n{\"c\""), (std::vector<std::string>{"{\"a\":1}\n", "{\"b\":2}\n"}));
  EXPECT_EQ(s.feed(":3}\n\n"), (std::vector<std::string>{"{\"c\":3}\n", "\n"}));
  EXPECT_TRUE(s.feed("{\"d\":4}").empty());  // never read without its line feed
}

// The time is passed into each read, so nothing sleeps. Spacing counts from the last published
// event: 249 ms after it is too early, 250 ms is due, and success goes out just 1 ms after that.
TEST(PullProgressTest, PublishesAtMostEvery250MsAndSuccessAlways) {
  using namespace std::chrono_literals;
  // Starting 10 s past the clock's zero keeps the reading at -5 ms a positive time.
  const auto t0 = PullReader::Clock::time_point() + 10s;
  PullReader reader(t0);
  auto at = [&](const char* text, std::chrono::milliseconds after) { return reader.read(text, t0 + after); };
  const std::string layer = R"({"status":"pulling a","digest":"a","total":100,"completed":)";

  auto first = at((layer + "10}\n").c_str(), 0ms);
  // Two levels are checked: the outer result says that the line could be read, and publish says
  // that an event is due for it.
  ASSERT_TRUE(first && first->publish);  // the first line goes out at once
  auto early = at((layer + "20}\n").c_str(), 249ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->publish);
  auto back = at((layer + "30}\n").c_str(), -5ms);  // a clock that went back
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->publish);
  auto due = at((layer + "40}\n").c_str(), 250ms);
  // The line dropped at 249 ms must not move the mark the spacing counts from; otherwise only 1 ms
  // would have passed here and nothing would go out.
  ASSERT_TRUE(due && due->publish);
  EXPECT_EQ(due->publish->completed, 40u);  // the dropped lines still counted
  auto success = at("{\"status\":\"success\"}\n", 251ms);
  ASSERT_TRUE(success && success->publish);
  EXPECT_TRUE(success->success);
  // The success line has no sizes of its own. The 100 is the layer's total, though the last
  // completed value read was 40.
  EXPECT_EQ(success->publish->completed, 100u);

  // A line that is not JSON gives no result at all, while an error line gives a result that holds
  // the error and no event to publish.
  EXPECT_FALSE(reader.read("not json\n", t0));
  auto error = reader.read("{\"error\":\"pull model manifest: file does not exist\"}\n", t0);
  ASSERT_TRUE(error && error->error);
  EXPECT_EQ(*error->error, "pull model manifest: file does not exist");
  EXPECT_FALSE(error->publish);
}

// The whole text is compared, so the key order counts, and unknown sizes must appear as null
// instead of being left out. A failure has no size members.
TEST(PullProgressTest, EventForms) {
  EXPECT_EQ(json::write_compact(pull_progress_event("m", PullStatus{"pulling", nullopt, nullopt})),
            R"({"completed":null,"name":"m","status":"pulling","total":null})");
  EXPECT_EQ(json::write_compact(pull_progress_event("m", PullStatus{"success", 5, 5})),
            R"({"completed":5,"name":"m","status":"success","total":5})");
  EXPECT_EQ(json::write_compact(pull_failure_event("m", "boom")), R"({"error":"boom","name":"m","status":"error"})");
}

}  // namespace
}  // namespace tessivar::ollama
