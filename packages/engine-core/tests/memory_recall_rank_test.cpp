// The pieces recall ranks with: the search terms of a question, the score of
// a candidate, the token cost of a text and the walk that cuts the ranked
// list to the item limit and the token budget.
#include "memory/recall_rank.hpp"
#include "memory/search_terms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tessivar::memory {
namespace {

using Terms = std::vector<std::string>;

TEST(SearchTerms, KeepsDistinctLowerCasedWordsWithoutStopWords) {
  struct Case {
    std::string text;
    Terms terms;
  } cases[] = {
      {"How do I deploy the API to staging?", {"deploy", "api", "staging"}},
      {"don't", {"don"}},  // the "t" is too short
      {"Straße", {"straße"}},  // full lower case keeps ß, no case folding
      {"ΟΔΟΣ", {"οδος"}},  // a word-final capital sigma becomes the final small sigma
      {"Bu nasıl çalışır ve için mi?", {"çalışır"}},
      {"Deploy deploy DEPLOY api Api", {"deploy", "api"}},
      {"is it a ? ... !! - ,", {}},
      {"", {}},
      {"  \n\t ", {}},
      {"snake_case pre-commit", {"snake_case", "pre", "commit"}},
      {"x² 42 ½ Ⅻ", {"x²", "42"}},  // No and Nd join a word; one character alone is too short
      {"日本語 テスト", {"日本語", "テスト"}},
      {"a\xff"
       "bc xy",
       {"bc", "xy"}},  // a broken byte ends a word
  };
  for (const auto& c : cases) EXPECT_EQ(search_terms(c.text), c.terms) << c.text;
}

TEST(SearchTerms, StopsReadingAtTwelveTerms) {
  std::string text = "w01 w02 w03 w04 w01 w05 w06 w07 w08 w09 w10 w11 w12 w13 w14 w15";
  Terms want = {"w01", "w02", "w03", "w04", "w05", "w06", "w07", "w08", "w09", "w10", "w11", "w12"};
  EXPECT_EQ(search_terms(text), want);
  // The twelfth word is taken at once, not after the next separator.
  EXPECT_EQ(search_terms("w01 w02 w03 w04 w05 w06 w07 w08 w09 w10 w11 w12").size(), 12u);
}

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

TEST(RecallScore, MatchesTheWorkedScores) {
  struct Case {
    const char* what;
    ScoreFactors f;
    double best;
    double score;
  } cases[] = {
      {"best match, new, unused", {3, 2.5, kNow, 0}, 2.5, 0.89},
      {"half the best, 45 days old, used 4 times", {5, 1.0, kNow - 45 * kDay, 4}, 2.0, 0.557},
      {"importance 1, used 100 times", {1, 2.0, kNow, 100}, 2.0, 0.88},
      {"changed in the future counts as now", {3, 2.5, kNow + 10 * kDay, 0}, 2.5, 0.89},
      {"a negative relevance counts as 0", {3, -1.0, kNow, 0}, 2.5, 0.24},
      {"a relevance above the best counts as 1", {3, 5.0, kNow, 0}, 2.5, 0.89},
      {"no search: relevance 1 against the floor", {3, 1.0, kNow, 0}, 1.0, 0.89},
      {"a negative use count counts as none", {3, 2.5, kNow, -5}, 2.5, 0.89},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(recall_score(c.f, c.best, kNow), c.score) << c.what;
}

TEST(RecallScore, RoundsToThreeDecimalsAndNeverDividesByZero) {
  // 0.03 + 0 + 0.15 * e^-1 = 0.0852 rounds to 0.085.
  ScoreFactors old{1, 0.0, kNow - 45 * kDay, 0};
  EXPECT_DOUBLE_EQ(recall_score(old, initial_best_relevance(), kNow), 0.085);
  // With every raw relevance at 0 the best stays the smallest normal double.
  EXPECT_FALSE(std::isnan(recall_score({3, 0.0, kNow, 0}, initial_best_relevance(), kNow)));
  EXPECT_GT(initial_best_relevance(), 0.0);
}

TEST(RecallCost, QuarterOfTheCharactersRoundedUpPlusSix) {
  struct Case {
    std::string text;
    std::uint64_t cost;
  } cases[] = {
      {std::string(100, 'a'), 31}, {std::string(101, 'a'), 32}, {"", 6}, {"ééé", 7},  // characters, not bytes
      {std::string(200, 'a'), 56},
  };
  for (const auto& c : cases) EXPECT_EQ(recall_cost(c.text), c.cost) << c.text.size();
}

TEST(RecallSelect, WalksOnPastWhatDoesNotFitAndStopsAtTheLimit) {
  using enum RecallCut;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> costs;
    std::size_t limit;
    std::uint64_t budget;
    std::vector<RecallCut> cuts;
    std::uint64_t used;
  } cases[] = {
      {"budget 50 over 200, 100, 40 and 20 characters",
       {56, 31, 16, 11},
       8,
       50,
       {Budget, Returned, Returned, Budget},
       47},
      {"limit 2 of five that fit", {7, 7, 7, 7, 7}, 2, 600, {Returned, Returned, Limit, Limit, Limit}, 14},
      {"the limit wins over the budget once reached", {7, 600, 7}, 1, 600, {Returned, Limit, Limit}, 7},
      {"exactly the budget fits", {20, 30}, 8, 50, {Returned, Returned}, 50},
      {"nothing", {}, 8, 600, {}, 0},
  };
  for (const auto& c : cases) {
    Selection s = select_within(c.costs, c.limit, c.budget);
    EXPECT_EQ(s.cuts, c.cuts) << c.what;
    EXPECT_EQ(s.used_tokens, c.used) << c.what;
  }
}

}  // namespace
}  // namespace tessivar::memory
