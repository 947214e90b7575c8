// Remembering's merge lookup: which texts count as equal (ASCII case only,
// as SQLite's lower() folds), that the lookup probes its index rather than
// reading every item, and that a file from before the index gains it on
// open with its data whole.
#include "memory/memory.hpp"

#include "memory_test_store.hpp"
#include "records/api/memory.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::memory {
namespace {

// GoogleTest builds a new fixture for each test, so every test starts on its own file. dir is
// declared before store, so store is destroyed first, while its folder is still there.
class MemoryMergeTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::unique_ptr<MemoryStore> store = test_store::open_test_store(dir / "memory.db");

  std::string add(const std::string& type, const std::string& content, std::optional<std::string> project = {}) {
    return test_store::remember_text(*store, type, content, std::move(project));
  }

  // Returns the first column of every row in query order. The store's lock is held until the
  // function returns, so callers release their own lock before they call it.
  std::vector<std::string> column(const std::string& query) {
    auto db = store->lock();
    auto stmt = db->prepare(query);
    EXPECT_TRUE(stmt) << stmt.error();
    std::vector<std::string> out;
    while (stmt && *stmt->step()) out.push_back(*stmt->text(0));
    return out;
  }
};

// A merge shows in three ways: the second call returns the first call's id, one row is left, and
// that row keeps the first wording. "Use Tabs" followed by "USE TABS" leaves "Use Tabs".
TEST_F(MemoryMergeTest, OnlyAsciiCaseAndWhiteSpaceMakeTextsEqual) {
  struct Case {
    const char* name;
    std::string stored;
    std::string again;
    bool merges;
  } cases[] = {
      {"the same text", "Use tabs", "Use tabs", true},
      {"ASCII lower case", "Use Tabs", "use tabs", true},
      {"ASCII upper case", "Use Tabs", "USE TABS", true},
      {"white space collapses first", "Use Tabs", "  Use \t\n Tabs ", true},
      {"ASCII case beside other letters", "Straße über München", "STRAßE über MüNCHEN", true},
      {"other letters keep their case", "Über alles", "über alles", false},
      {"Greek case", "Σοφία", "σοφία", false},
      {"dotted capital I", "İstanbul", "istanbul", false},
      {"the Kelvin sign is no K", "\u212A units", "k units", false},
      {"full-width letters", "ＡＢＣ rule", "ａｂｃ rule", false},
      {"composed against decomposed", "caf\u00e9 rule", "cafe\u0301 rule", false},
      {"one letter more", "Use tabs", "Use tabss", false},
  };
  for (const auto& c : cases) {
    {
      auto db = store->lock();
      // Several cases store "Use Tabs", so a row left from an earlier case would take the merge
      // and spoil the count. The block ends the lock before add() goes to the same store.
      ASSERT_TRUE(db->exec("DELETE FROM items"));
    }
    std::string first = add("user", c.stored);
    std::string second = add("user", c.again);
    EXPECT_EQ(first == second, c.merges) << c.name;
    EXPECT_EQ(column("SELECT content FROM items").size(), c.merges ? 1u : 2u) << c.name;
    if (c.merges) EXPECT_EQ(column("SELECT content FROM items"), std::vector<std::string>{c.stored}) << c.name;
  }
}

// One text is stored under different keys. "rule" is a word for the project kind, so the skill and
// user copies differ from it in kind, and the /work/other copy differs only in project.
TEST_F(MemoryMergeTest, KindProjectAndSupersededKeepTextsApart) {
  std::string rule = add("rule", "Deploy on Fridays", "/work/app");
  EXPECT_EQ(add("rule", "deploy on fridays", "/work/app"), rule);
  EXPECT_NE(add("rule", "deploy on fridays", "/work/other"), rule);
  EXPECT_NE(add("skill", "deploy on fridays", "/work/app"), rule);
  EXPECT_NE(add("user", "deploy on fridays"), rule);
  // A user item is looked up without its project.
  std::string tea = add("user", "Likes green tea");
  // "preference" parses to the user kind, so this finds the tea item although a project is given
  // and the case differs.
  EXPECT_EQ(add("preference", "LIKES GREEN TEA", "/work/app"), tea);

  records::api::NewItem newer;
  newer.type = "rule";
  newer.content = "Deploy on Mondays";
  newer.project = "/work/app";
  // Storing the Monday rule marks the Friday rule as superseded. The same Friday text in the same
  // project must then get a new id.
  newer.supersedes = rule;
  ASSERT_TRUE(remember(*store, newer));
  EXPECT_NE(add("rule", "Deploy on Fridays", "/work/app"), rule) << "a superseded item takes no merge";
}

// The lookup goes through the index: no step of its plan reads the table
// or an index whole.
TEST_F(MemoryMergeTest, EqualTextLookupProbesTheIndex) {
  for (int i = 0; i < 50; ++i) add(i % 2 ? "user" : "rule", "item number " + std::to_string(i), "/work/app");
  auto db = store->lock();
  auto plan = db->prepare("EXPLAIN QUERY PLAN " + std::string(kEqualTextStatement));
  ASSERT_TRUE(plan) << plan.error();
  // The values are kind, project and text. The project is null because a user item is looked up
  // without one.
  plan->bind(1, "user").bind(2, std::nullopt).bind(3, "item number 3");
  // EXPLAIN QUERY PLAN describes the steps without running the statement; column 3 holds each
  // step's description.
  std::string steps;
  while (*plan->step()) steps += *plan->text(3) + "\n";
  EXPECT_NE(steps.find("USING INDEX items_equal"), std::string::npos) << steps;
  // SQLite writes SEARCH for a step that probes by key and SCAN for one that walks a whole table
  // or index.
  EXPECT_EQ(steps.find("SCAN"), std::string::npos) << steps;
}

TEST_F(MemoryMergeTest, FileFromBeforeTheIndexGainsItOnOpen) {
  std::string kept = add("user", "Likes green tea");
  {
    auto db = store->lock();
    // Dropping the index leaves the file as it would be had the index never existed, with the item
    // still in it.
    ASSERT_TRUE(db->exec("DROP INDEX items_equal"));
  }
  // The old store is destroyed before the file is opened again, so the index can only come from
  // the new open.
  store.reset();
  store = test_store::open_test_store(dir / "memory.db");
  ASSERT_TRUE(store);
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE name = 'items_equal'"),
            std::vector<std::string>{"items_equal"});
  EXPECT_EQ(column("SELECT id || ' ' || content FROM items"), std::vector<std::string>{kept + " Likes green tea"});
  EXPECT_EQ(add("user", "LIKES GREEN TEA"), kept) << "the rebuilt index finds the old item";
  // integrity_check also compares index entries with table rows, and answers with the single row
  // "ok" when it finds no problem.
  EXPECT_EQ(column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace tessivar::memory
