// The import's lookups against a real store: the duplicate test's case and
// project rules, and the similarity share of search terms.
#include "memory/import.hpp"

#include "memory_test_store.hpp"
#include "records/api/memory.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessivar::memory::import {
namespace {

// The folder is declared before the store, so it is made first and destroyed last, after the store
// that keeps its file in it. GoogleTest builds a new fixture for each test, so no items carry
// over.
class ImportStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::unique_ptr<MemoryStore> store = memory::test_store::open_test_store(dir / "memory.db");

  std::string add(const std::string& type, const std::string& content, std::optional<std::string> project = {}) {
    return memory::test_store::remember_text(*store, type, content, std::move(project));
  }
  void exec(const std::string& sql) {
    auto db = store->lock();
    ASSERT_TRUE(db->exec(sql));
  }
};

TEST_F(ImportStoreTest, FindDuplicate) {
  std::string tea = add("user", "Likes green tea");
  std::string app = add("project", "Uses Ünicode names", "/work/app");
  std::string old = add("skill", "Run the old script");
  std::string replaced = add("skill", "Run the new script");
  // The old row stays in the table with its exact text, so a lookup that ignored superseded_by
  // would still find it.
  exec("UPDATE items SET superseded_by = '" + replaced + "' WHERE id = '" + old + "'");

  // A found value of nullopt means no duplicate. "uses Ünicode NAMES" matches the stored text
  // because only ASCII letters differ, while "üNICODE" fails on its first letter.
  struct Case {
    const char* name;
    MemoryKind kind;
    std::optional<std::string> project;
    std::string text;
    std::optional<std::string> found;
  } cases[] = {
      {"ASCII case is ignored", MemoryKind::User, std::nullopt, "LIKES GREEN TEA", tea},
      {"a user item given a project", MemoryKind::User, "/work/app", "likes green tea", tea},
      {"another kind", MemoryKind::Project, std::nullopt, "Likes green tea", std::nullopt},
      {"the same project", MemoryKind::Project, "/work/app", "uses Ünicode NAMES", app},
      {"other letters keep their case", MemoryKind::Project, "/work/app", "Uses üNICODE names", std::nullopt},
      {"another project", MemoryKind::Project, "/work/other", "Uses Ünicode names", std::nullopt},
      {"no project", MemoryKind::Project, std::nullopt, "Uses Ünicode names", std::nullopt},
      {"a superseded item", MemoryKind::Skill, std::nullopt, "Run the old script", std::nullopt},
      {"its replacement", MemoryKind::Skill, std::nullopt, "run the new script", replaced},
  };
  // Two layers are checked: the outer result says whether the lookup worked, the inner optional
  // whether it found an item.
  for (const auto& c : cases) {
    auto got = find_duplicate(*store, c.kind, c.project, c.text);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.found) << c.name;
  }
}

TEST_F(ImportStoreTest, SimilarAtSevenOfTenTerms) {
  add("user", "alpha bravo charlie delta echo foxtrot golf hotel india juliet");
  // The first text shares alpha to golf with the stored one, 7 of 10 words, and is similar; the
  // second stops at foxtrot, 6 of 10, and is not.
  std::vector<RawCandidate> raw = {
      {"alpha bravo charlie delta echo foxtrot golf kilo lima mike", {}, {}, {}, MemoryKind::User},
      {"alpha bravo charlie delta echo foxtrot kilo lima mike november", {}, {}, {}, MemoryKind::User},
      {"alpha bravo", {}, {}, {}, MemoryKind::User},  // two terms are never similar
      {"alpha bravo charlie", {}, {}, {}, MemoryKind::Project},
  };
  // The project passed here goes to the candidate of kind Project, while the User candidate stays
  // without one. All three words of the last candidate are in the stored text, yet it gets no
  // status, so the share is not taken of its own length alone.
  auto finished = finish_candidates(*store, raw, "/work/app");
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->items.size(), 4u);
  EXPECT_EQ(finished->items[0].status, std::vector<std::string>{"similar"});
  EXPECT_EQ(finished->items[0].similar_to, "alpha bravo charlie delta echo foxtrot golf hotel india juliet");
  EXPECT_TRUE(finished->items[0].checked);
  EXPECT_TRUE(finished->items[1].status.empty());
  EXPECT_TRUE(finished->items[2].status.empty());
  // 3 of 10: a user item is searched from a project too, but shares too little.
  EXPECT_TRUE(finished->items[3].status.empty());
  EXPECT_EQ(finished->items[3].project, "/work/app");
  EXPECT_EQ(finished->items[0].project, std::nullopt);
}

}  // namespace
}  // namespace tessivar::memory::import
