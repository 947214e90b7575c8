/*
 * Feeds session notes straight into the engine through road::note_session and reads the outcome
 * from two sides, the HTTP listing and the llm.session events. The session clock is replaced by a
 * counter the tests move by hand, so order, expiry and lastSeen are exact. A test that counts
 * events subscribes before its first note, and events_of empties the subscription, so a later
 * count covers only what was published since.
 */
#include "api/app_state.hpp"
#include "json/value.hpp"
#include "llm_events.hpp"
#include "road/sessions.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace tessivar::testing {
namespace {

using records::ChoiceLocal;

class LlmSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secret_ = engine_.add_client("hub");
    engine_.state().llm_sessions->set_clock([this] { return now_.load(); });
  }

  // Designated initializers let a test name only what it varies; they must follow this declaration
  // order.
  struct Note {
    std::string app = "app-a";
    std::optional<std::string> run = "run-1";
    std::optional<std::string> label;
    std::optional<records::Choice> choice;
    std::string model = "qwen3:8b";
    std::string source = "local";
    std::optional<std::string> effort;
  };
  void note(const Note& n) {
    road::note_session(engine_.state(), n.app, n.run, n.label, n.choice, n.model, n.source, n.effort);
  }
  nlohmann::json listing() {
    auto r = engine_.get("/engine/v1/llm/sessions", secret_);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so needs a void
    // function.
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body).value()["sessions"];
  }

  TestEngine engine_;
  std::string secret_;
  std::atomic<std::uint64_t> now_{1'000'000};
};

TEST_F(LlmSessionsTest, NoRunsListsAnEmptyArrayAndARunlessNoteLeavesNoTrace) {
  auto sub = runtime::subscribe(engine_.state().events);
  note(Note{.run = std::nullopt});
  EXPECT_EQ(engine_.get("/engine/v1/llm/sessions", secret_).body, R"({"sessions":[]})");
  EXPECT_TRUE(events_of(sub, "llm.session").empty());
}

// Only choice, model and effort make a note a change; label and source
// alone are stored but not announced.
TEST_F(LlmSessionsTest, ChangeRule) {
  auto sub = runtime::subscribe(engine_.state().events);
  struct Step {
    const char* what;
    Note note;
    bool event;
  };
  // Each step is judged against the one before, so the order matters: "model" differs from "source
  // only" by going from qwen3:8b to llama3, and "effort gone" shows that clearing a field is a
  // change too.
  const Step steps[] = {
      {"first note", Note{}, true},
      {"same again", Note{}, false},
      {"label only", Note{.label = "Draft"}, false},
      {"source only", Note{.label = "Draft", .source = "custom"}, false},
      {"model", Note{.label = "Draft", .model = "llama3"}, true},
      {"choice", Note{.label = "Draft", .choice = ChoiceLocal{"llama3"}, .model = "llama3"}, true},
      {"effort", Note{.label = "Draft", .choice = ChoiceLocal{"llama3"}, .model = "llama3", .effort = "high"}, true},
      {"effort gone", Note{.label = "Draft", .choice = ChoiceLocal{"llama3"}, .model = "llama3"}, true},
  };
  for (const Step& step : steps) {
    // Time moves even for a silent step, so the lastSeen check proves that an unannounced note
    // still refreshes the entry.
    now_ += 10;
    note(step.note);
    auto published = events_of(sub, "llm.session");
    ASSERT_EQ(published.size(), step.event ? 1u : 0u) << step.what;
    auto listed = listing();
    ASSERT_EQ(listed.size(), 1u) << step.what;
    EXPECT_EQ(listed[0]["lastSeen"], now_.load()) << step.what;
    EXPECT_EQ(listed[0]["label"], step.note.label ? nlohmann::json(*step.note.label) : nullptr) << step.what;
    if (step.event) EXPECT_EQ(published[0], listed[0]) << step.what;
  }
  // Eight steps of 10 from 1'000'000 give lastSeen 1000080.
  EXPECT_EQ(json::write_compact(listing()[0]),
            R"({"app":"app-a","choice":"local:llama3","effort":null,"label":"Draft","lastSeen":1000080,)"
            R"("model":"llama3","run":"run-1","source":"local"})");
}

TEST_F(LlmSessionsTest, TwoAppsSharingARunIdAreTwoSessions) {
  auto sub = runtime::subscribe(engine_.state().events);
  note(Note{.app = "app-a"});
  // Distinct times make the newest-first order definite.
  now_ += 1;
  note(Note{.app = "app-b"});
  auto published = events_of(sub, "llm.session");
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0]["app"], "app-a");
  EXPECT_EQ(published[1]["app"], "app-b");
  auto listed = listing();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["app"], "app-b");  // newest first
  EXPECT_EQ(listed[1]["app"], "app-a");
}

TEST_F(LlmSessionsTest, AgeLimitIsTwoHours) {
  auto sub = runtime::subscribe(engine_.state().events);
  note(Note{});
  ASSERT_EQ(events_of(sub, "llm.session").size(), 1u);
  std::uint64_t noted = now_;
  // With the note at 1'000'000, the entry is still listed at 8'199'999 and gone at 8'200'000: an
  // age of exactly 7'200'000 ms is already too old.
  now_ = noted + 7'199'999;
  EXPECT_EQ(listing().size(), 1u);
  now_ = noted + 7'200'000;
  EXPECT_EQ(listing().size(), 0u);
  note(Note{});  // the same model again, but the old entry has expired
  EXPECT_EQ(events_of(sub, "llm.session").size(), 1u);
  EXPECT_EQ(listing().size(), 1u);
}

// Runs run-0 to run-50 make 51 entries against a cap of 50, so only run-0 is missing from the
// listing.
TEST_F(LlmSessionsTest, TheFiftyFirstRunDropsTheOldest) {
  for (int i = 0; i < 51; ++i) {
    now_ += 1;
    note(Note{.run = "run-" + std::to_string(i)});
  }
  auto listed = listing();
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front()["run"], "run-50");
  EXPECT_EQ(listed.back()["run"], "run-1");
}

}  // namespace
}  // namespace tessivar::testing
