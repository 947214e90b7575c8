// Recall's search ranks a window of the best matches inside the full-text
// index before it reads their items. On a fixed corpus where other
// projects' and superseded items crowd the best matches, its candidates are
// those a ranking of every match gives, down to the order.
#include "memory/recall.hpp"

#include "memory/search_terms.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::memory {
namespace {

// The statement that ranks every match before it filters and cuts.
const std::string kWholeRanking = "SELECT " + std::string(kItemColumnsQualified) +
                                  ", bm25(items_fts) FROM items_fts JOIN items ON items.rowid = items_fts.rowid"
                                  " WHERE items_fts MATCH ?2 AND items.superseded_by IS NULL"
                                  " AND (items.scope = 'user' OR items.project = ?1) ORDER BY bm25(items_fts) LIMIT 50";

using Ranked = std::vector<std::pair<double, std::string>>;  // relevance, id

class RecallSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    auto s = open_store(*dir_ / "memory.db");
    ASSERT_TRUE(s) << s.error().message;
    store_ = s->release();
    fill();
  }
  static void TearDownTestSuite() {
    delete store_;
    delete dir_;
  }

  // 3,000 items of 3 to 12 words from 40 words of one length: a fifth the
  // user's, the rest spread over five projects, one in ten superseded.
  static void fill() {
    std::mt19937 rng(11);
    std::vector<std::string> words;
    for (char a = 'a'; words.size() < 40; ++a) {
      for (char b : std::string("aeiou")) words.push_back(std::string("q") + a + b);
    }
    auto db = store_->lock();
    auto tx = sql::Transaction::begin(db.db());
    ASSERT_TRUE(tx);
    for (int i = 0; i < 3000; ++i) {
      std::string text;
      for (unsigned n = 3 + rng() % 10; n > 0; --n) text += words[rng() % words.size()] + " ";
      bool user = rng() % 5 == 0;
      auto stmt = db->prepare(
          "INSERT INTO items (id, kind, scope, project, content, created_at, updated_at, superseded_by) "
          "VALUES (?1, 'skill', ?2, ?3, ?4, 1, 1, ?5)");
      ASSERT_TRUE(stmt);
      stmt->bind(1, "i" + std::to_string(i)).bind(2, user ? "user" : "project");
      stmt->bind(3, user ? std::nullopt : std::optional<std::string>("/p/" + std::to_string(rng() % 5)));
      stmt->bind(4, text).bind(5, rng() % 10 == 0 ? std::optional<std::string>("newer") : std::nullopt);
      ASSERT_TRUE(stmt->run());
    }
    ASSERT_TRUE(tx->commit());
  }

  static Ranked whole_ranking(sql::Connection& db, const std::optional<std::string>& project,
                              const std::string& match) {
    auto stmt = db.prepare(kWholeRanking);
    EXPECT_TRUE(stmt) << stmt.error();
    stmt->bind(1, project).bind(2, match);
    Ranked out;
    while (*stmt->step()) out.emplace_back(-*stmt->real(16), *stmt->text(0));
    return out;
  }

  // Where the whole ranking's last candidate stands among all matches.
  static std::int64_t depth_of_last(sql::Connection& db, const std::optional<std::string>& project,
                                    const std::string& match, std::size_t wanted) {
    auto stmt = db.prepare(search_statement());
    EXPECT_TRUE(stmt) << stmt.error();
    stmt->bind(1, project).bind(2, match).bind(3, std::int64_t{1'000'000});
    std::int64_t depth = 0;
    for (std::size_t seen = 0; seen < wanted && *stmt->step();) {
      ++depth;
      if (*stmt->integer(17) == 1) ++seen;
    }
    return depth;
  }

  static testing::TempDir* dir_;
  static MemoryStore* store_;
};

testing::TempDir* RecallSearchTest::dir_ = nullptr;
MemoryStore* RecallSearchTest::store_ = nullptr;

// Equal bm25 values may stand in either order, and at the cut either of
// them may be kept: apart from those, the two lists are one.
void expect_same_ranking(const Ranked& ours, const Ranked& whole, const std::string& what) {
  ASSERT_EQ(ours.size(), whole.size()) << what;
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i].first, whole[i].first) << what << " at " << i;
  double cut = whole.size() == kRecallCandidates ? whole.back().first : -1e300;
  auto above_cut = [&](Ranked list) {
    std::erase_if(list, [&](const auto& r) { return r.first == cut; });
    std::sort(list.begin(), list.end());
    return list;
  };
  EXPECT_EQ(above_cut(ours), above_cut(whole)) << what;
}

TEST_F(RecallSearchTest, CandidatesAreTheWholeRankings) {
  const std::optional<std::string> projects[] = {std::nullopt, "/p/0", "/p/none"};
  const char* queries[] = {"qae",     "qae qbi", "qco qdu qea qfo", "qzz",
                           "qae qzz", "qhi",     "qga qgo qiu",     "qae qbi qco qdu qea qfo qgi qhu"};
  std::int64_t deepest = 0;
  auto db = store_->lock();
  for (const auto& project : projects) {
    for (const char* query : queries) {
      std::vector<std::string> terms = search_terms(query);
      std::string what = std::string(query) + " in " + project.value_or("(no project)");
      auto found = find_candidates(db.db(), project, terms);
      ASSERT_TRUE(found) << found.error().message;
      Ranked ours;
      for (const auto& c : *found) ours.emplace_back(c.relevance, c.item.id);
      Ranked whole = whole_ranking(db.db(), project, fts_query(terms));
      expect_same_ranking(ours, whole, what);
      deepest = std::max(deepest, depth_of_last(db.db(), project, fts_query(terms), whole.size()));
    }
  }
  EXPECT_GT(deepest, kRecallWindow) << "some search must need more than the first window";
}

// window_bm25 gives the first W rows bm25 gives, to the bit, for windows
// small enough that most matches are cut off before their length is read:
// the bound it cuts by never falls below a row's true value.
TEST_F(RecallSearchTest, TheWindowRankIsBm25ForTheFirstRows) {
  const char* queries[] = {"qae", "qae qbi", "qco qdu qea qfo", "qae qbi qco qdu qea qfo qgi qhu", "qa"};
  auto first_rows = [&](sql::Connection& db, const std::string& rank, const std::string& match, std::int64_t w) {
    auto stmt =
        db.prepare("SELECT " + rank + " AS score FROM items_fts WHERE items_fts MATCH ?1 ORDER BY score LIMIT ?2");
    EXPECT_TRUE(stmt) << stmt.error();
    stmt->bind(1, match).bind(2, w);
    std::vector<double> out;
    while (*stmt->step()) out.push_back(*stmt->real(0));
    return out;
  };
  auto db = store_->lock();
  std::int64_t cut = 0;
  for (const char* query : queries) {
    std::string match = fts_query(search_terms(query));
    for (std::int64_t w : {1, 3, 50, 200}) {
      std::string what = std::string(query) + ", window " + std::to_string(w);
      EXPECT_EQ(first_rows(db.db(), "window_bm25(items_fts, " + std::to_string(w) + ")", match, w),
                first_rows(db.db(), "bm25(items_fts)", match, w))
          << what;
      // Rows cut off answer 0, after every match.
      auto all = first_rows(db.db(), "window_bm25(items_fts, " + std::to_string(w) + ")", match, 1'000'000);
      cut += std::count(all.begin(), all.end(), 0.0);
    }
  }
  EXPECT_GT(cut, 0) << "some rows must be cut off before their length is read";
}

}  // namespace
}  // namespace tessivar::memory
