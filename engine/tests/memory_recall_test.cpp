// Recall through the real service on small stores put in row by row: the
// budget walk and the limits, the kind filter, whose items a project sees,
// the use counts (raised in the database, shown from before), the switch
// and the body reader, and the reply's exact form.
#include "memory_fixture.hpp"

#include "memory/memory.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

// Far enough ahead that recency is 1 for every row, whatever the clock.
constexpr std::int64_t kFuture = 4'000'000'000'000;

class RecallTest : public MemoryFixture {
 protected:
  // Five user items, ranked by importance without a question.
  void five_short() {
    // Importance runs from 5 down to 1 and the rest is equal, so the ranking is u0 to u4.
    for (int i = 0; i < 5; ++i)
      insert({.id = "u" + std::to_string(i), .content = "short note", .importance = 5 - i, .updated_at = kFuture});
  }
};

// The costs fit one token per four characters, rounded up, plus 6 per item. Of 50 tokens c200
// would need 56 and is passed over, c100 takes 31 and c40 takes 16, which makes 47; c20 needs 11
// more and is dropped as well.
TEST_F(RecallTest, BudgetWalkSkipsWhatDoesNotFitAndGoesOn) {
  // Ranked 200, 100, 40, 20 characters by importance.
  insert({.id = "c200", .content = std::string(200, 'a'), .importance = 5, .updated_at = kFuture});
  insert({.id = "c100", .content = std::string(100, 'b'), .importance = 4, .updated_at = kFuture});
  insert({.id = "c40", .content = std::string(40, 'c'), .importance = 3, .updated_at = kFuture});
  insert({.id = "c20", .content = std::string(20, 'd'), .importance = 2, .updated_at = kFuture});
  auto r = recall({{"budgetTokens", 50}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::parse(r.body);
  EXPECT_EQ(ids(r), (Ids{"c100", "c40"}));
  EXPECT_EQ(v["dropped"], json::parse(R"([{"id":"c200","reason":"budget"},{"id":"c20","reason":"budget"}])"));
  EXPECT_EQ(v["budgetTokens"], 50);
  EXPECT_EQ(v["usedTokens"], 47);
}

// Five short notes come nowhere near the default budget of 600, so the limit alone decides what is
// dropped.
TEST_F(RecallTest, LimitDropsTheRestInRankingOrder) {
  five_short();
  auto r = recall({{"limit", 2}});
  EXPECT_EQ(ids(r), (Ids{"u0", "u1"}));
  EXPECT_EQ(json::parse(r.body)["dropped"],
            json::parse(R"([{"id":"u2","reason":"limit"},{"id":"u3","reason":"limit"},{"id":"u4","reason":"limit"}])"));
}

TEST_F(RecallTest, LimitAndBudgetAreClamped) {
  // More rows than the highest limit of 20, so that the upper clamp shows. The rows differ only in
  // id, which is why only counts are checked.
  for (int i = 0; i < 25; ++i) insert({.id = "n" + std::to_string(100 + i), .content = "tiny", .updated_at = kFuture});
  // Limit is held to 1 to 20 with 8 as default, budget to 50 to 4000 with 600 as default, and null
  // counts as not given. A budget of 10 becomes 50: seven items cost 49, an eighth would make 56.
  struct Case {
    json body;
    std::size_t items;
    int budget;
  } cases[] = {
      {json::object(), 8, 600},
      {{{"limit", 0}}, 1, 600},
      {{{"limit", 100}, {"budgetTokens", 4000}}, 20, 4000},
      {{{"limit", nullptr}, {"budgetTokens", nullptr}}, 8, 600},
      {{{"budgetTokens", 10}}, 7, 50},  // 7 items of 7 tokens fit 50
      {{{"budgetTokens", 10000}}, 8, 4000},
  };
  for (const auto& c : cases) {
    auto r = recall(c.body);
    ASSERT_EQ(r.status, 200) << c.body.dump() << r.body;
    auto v = json::parse(r.body);
    EXPECT_EQ(v["items"].size(), c.items) << c.body.dump();
    EXPECT_EQ(v["budgetTokens"], c.budget) << c.body.dump();
    // No row may vanish: what is not returned is listed as dropped, such as 8 and 17 in the first
    // case.
    EXPECT_EQ(v["items"].size() + v["dropped"].size(), 25u) << c.body.dump();
  }
}

// Names are trimmed, matched in any case and mapped to kinds: decision to project, preference to
// user, event to episode, recipe to skill. Unknown names are ignored, and if none is left the
// filter is off, where the listing would refuse an unknown type.
TEST_F(RecallTest, TypesKeepOnlyTheKindsTheyName) {
  // Importance falls from row to row, which fixes the order of the expected ids.
  insert({.id = "rule", .content = "x1", .kind = "project", .importance = 5, .updated_at = kFuture});
  insert({.id = "pref", .content = "x2", .kind = "user", .importance = 4, .updated_at = kFuture});
  insert({.id = "event", .content = "x3", .kind = "episode", .importance = 3, .updated_at = kFuture});
  insert({.id = "how", .content = "x4", .kind = "skill", .importance = 2, .updated_at = kFuture});
  struct Case {
    json types;
    Ids ids;
  } cases[] = {
      {json::array({"decision"}), {"rule"}},
      {json::array({"nothing-like-a-kind"}), {"rule", "pref", "event", "how"}},
      {json::array({"recipe", "nothing-like-a-kind"}), {"how"}},
      {json::array({" EVENT ", "preference"}), {"pref", "event"}},
      {json::array(), {"rule", "pref", "event", "how"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(recall({{"types", c.types}})), c.ids) << c.types.dump();
}

TEST_F(RecallTest, ProjectSeesItsOwnAndTheUsersItemsOnly) {
  insert({.id = "mine",
          .content = "deploy with the blue script",
          .kind = "project",
          .scope = "project",
          .project = "/no-such-root/app",
          .updated_at = kFuture});
  insert({.id = "theirs",
          .content = "deploy with the red script",
          .kind = "project",
          .scope = "project",
          .project = "/no-such-root/other",
          .updated_at = kFuture});
  // Has no project, so it is seen from both projects in the cases and also without one.
  insert({.id = "user", .content = "deploy on fridays never", .updated_at = kFuture});
  insert({.id = "old",
          .content = "deploy with the green script",
          .kind = "project",
          .scope = "project",
          .project = "/no-such-root/app",
          .updated_at = kFuture,
          .superseded_by = "mine"});
  // A trailing slash is dropped before projects are compared. A relative path is not refused, as
  // it is by the listing, but leaves only the user's items.
  struct Case {
    json body;
    Ids ids;
  } cases[] = {
      {{{"query", "deploy script"}, {"project", "/no-such-root/app/"}}, {"mine", "user"}},
      {{{"query", "deploy"}, {"project", "no-such-root/app"}}, {"user"}},  // relative: no project
      {{{"query", "deploy"}, {"project", "   "}}, {"user"}},
      {{{"query", "deploy"}}, {"user"}},
      {{{"project", "/no-such-root/app"}}, {"mine", "user"}},  // no terms: the plain statement
      {{{"query", "is it a ?"}, {"project", "/no-such-root/other"}}, {"theirs", "user"}},
  };
  for (const auto& c : cases) {
    auto got = ids(recall(c.body));
    // Both sides are sorted because this test is about which items are visible, not how they rank.
    std::sort(got.begin(), got.end());
    Ids want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.body.dump();
  }
}

TEST_F(RecallTest, CountsUsesInTheDatabaseAndShowsTheOldValues) {
  insert({.id = "a1", .content = "alpha", .importance = 5, .updated_at = kFuture, .last_used_at = 7, .uses = 2});
  insert({.id = "a2", .content = "alpha beta", .importance = 4, .updated_at = kFuture});
  insert({.id = "a3", .content = "alpha gamma", .importance = 3, .updated_at = kFuture, .uses = 1});
  // The two clock readings bracket the call, so the stamp can be checked without knowing the exact
  // time.
  std::int64_t before = memory::now_ms();
  auto r = recall({{"limit", 2}});
  std::int64_t after = memory::now_ms();
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::parse(r.body);
  ASSERT_EQ(ids(r), (Ids{"a1", "a2"}));
  // The reply shows the row as it was before this recall: uses 2 here, 3 in the database.
  EXPECT_EQ(v["items"][0]["uses"], 2);
  EXPECT_EQ(v["items"][0]["lastUsedAt"], 7);
  EXPECT_EQ(v["items"][1]["uses"], 0);
  EXPECT_TRUE(v["items"][1]["lastUsedAt"].is_null());

  EXPECT_EQ(number("SELECT uses FROM items WHERE id = 'a1'"), 3);
  EXPECT_EQ(number("SELECT uses FROM items WHERE id = 'a2'"), 1);
  auto stamped = number("SELECT last_used_at FROM items WHERE id = 'a2'");
  // A NULL column comes back as an empty optional, and reading through one below would be
  // undefined behaviour.
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped, before);
  EXPECT_LE(*stamped, after);
  EXPECT_EQ(number("SELECT last_used_at FROM items WHERE id = 'a1'"), stamped) << "one time for the whole recall";
  // The dropped item is untouched.
  EXPECT_EQ(number("SELECT uses FROM items WHERE id = 'a3'"), 1);
  EXPECT_EQ(number("SELECT last_used_at FROM items WHERE id = 'a3'"), std::nullopt);
  EXPECT_TRUE(published().empty()) << "recall publishes nothing";
}

TEST_F(RecallTest, OffAnswers409AndCountsNothing) {
  insert({.id = "a1", .content = "alpha", .updated_at = kFuture});
  turn_memory_off();
  auto r = recall({{"query", "alpha"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(
      r.body,
      R"({"error":{"code":"memory_off","message":"Memory is turned off on this computer (Tessivar Hub > Memory)."}})");
  // The refusal must come before the use count is raised.
  EXPECT_EQ(number("SELECT uses FROM items WHERE id = 'a1'"), 0);
}

// With memory off a readable body would get a 409; these replies show that the body is read before
// the switch is looked at. JSON that parses but has a wrong value or a repeated key gives 422,
// broken JSON 400, and a body not sent as JSON 415.
TEST_F(RecallTest, BodyReaderRefusesFirst) {
  turn_memory_off();
  struct Case {
    std::string body;
    bool as_json;
    int status;
  } cases[] = {
      {R"({"query":null})", true, 422},
      {R"({"limit":-1})", true, 422},
      {R"({"limit":1.5})", true, 422},
      {R"({"query":"a","query":"b"})", true, 422},
      {"{", true, 400},
      {"{}", false, 415},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/engine/v1/memory/recall", quodex, c.body, c.as_json);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.body;
  }
}

// Compared as text because json::parse would sort the keys and hide a wrong order.
TEST_F(RecallTest, ReplyIsWrittenCompactInItsKeyOrder) {
  insert({.id = "abc123abc123",
          .content = "Deploy the API to staging first",
          .kind = "project",
          .scope = "project",
          .project = "/no-such-root/api",
          .tags = "ops deploy",
          .updated_at = kFuture});
  // Tags are one string in the store and an array in the reply. The content has 31 characters,
  // which gives 8 tokens plus 6: usedTokens 14.
  auto r = recall({{"query", "How do I deploy the API?"}, {"project", "/no-such-root/api"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The best match, changed "now" (in the future), never used: 0.09 + 0.65 + 0.15.
  EXPECT_EQ(r.body,
            R"({"items":[{"id":"abc123abc123","type":"project","scope":"project","project":"/no-such-root/api",)"
            R"("content":"Deploy the API to staging first","tags":["ops","deploy"],"app":"quodex","run":"run-1",)"
            R"("agent":"agent-1","importance":3,"createdAt":1000,"updatedAt":4000000000000,"lastUsedAt":null,)"
            R"("uses":0,"supersedes":null,"supersededBy":null,"score":0.89}],"dropped":[],"budgetTokens":600,)"
            R"("usedTokens":14})");
  // Nothing found is still a reply.
  EXPECT_EQ(recall({{"query", "nowhere"}}).body, R"({"items":[],"dropped":[],"budgetTokens":600,"usedTokens":0})");
}

TEST_F(RecallTest, RanksMatchesByRelevanceThenScore) {
  // Both match "staging"; the one that names it twice ranks first.
  insert({.id = "twice", .content = "staging staging is where we test", .updated_at = kFuture});
  insert({.id = "once", .content = "the staging box has less memory than production", .updated_at = kFuture});
  // The highest importance here, but without the word staging it must not be found: a question
  // filters the rows, it does not only rank them.
  insert({.id = "none", .content = "production runs on fridays", .importance = 5, .updated_at = kFuture});
  auto r = recall({{"query", "staging"}});
  EXPECT_EQ(ids(r), (Ids{"twice", "once"}));
  auto v = json::parse(r.body);
  // The best match gets the full relevance share, so with default importance the score is the same
  // 0.89 as in ReplyIsWrittenCompactInItsKeyOrder.
  EXPECT_EQ(v["items"][0]["score"], 0.89);
  EXPECT_LT(v["items"][1]["score"].get<double>(), 0.89);
  // A prefix finds longer words.
  EXPECT_EQ(ids(recall({{"query", "prod"}})), (Ids{"none", "once"}));
}

}  // namespace
}  // namespace tessivar::testing
