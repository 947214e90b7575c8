// memory/recall_rank: how recall ranks and cuts its candidates, as pure
// functions of the numbers involved, so the scores and the budget walk are
// exact and testable without a database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tessivar::memory {

// What a candidate's score is made of.
struct ScoreFactors {
  std::uint8_t importance = 3;  // 1 to 5
  double relevance = 0;         // raw: larger is a better match
  std::int64_t updated_at = 0;  // Unix ms
  std::int64_t uses = 0;
};

// The score from 0 to 1, rounded to three decimals (half away from zero):
// relevance against the best of the search 0.65, importance 0.15, recency
// 0.15 (a 45-day time constant) and use 0.05 (full from 20 uses), summed in
// that order. `best` is the largest raw relevance of the candidates.
double recall_score(const ScoreFactors& f, double best, std::int64_t now_ms);

// The smallest positive normal double, where the best relevance starts, so
// dividing by it never divides by 0.
double initial_best_relevance();

// The tokens an item's text costs in the budget: a quarter of its
// characters, rounded up, plus 6 for the item's frame.
std::uint64_t recall_cost(std::string_view content);

enum class RecallCut { Returned, Limit, Budget };

struct Selection {
  std::vector<RecallCut> cuts;  // one per candidate, in ranking order
  std::uint64_t used_tokens = 0;
};

// The walk over ranked candidates' costs: each is returned while fewer than
// `limit` are and its cost still fits `budget`; a candidate that does not
// fit is dropped for the budget and the walk goes on, since a shorter one
// may still fit; once `limit` are returned every later one is dropped for
// the limit.
Selection select_within(const std::vector<std::uint64_t>& costs, std::size_t limit, std::uint64_t budget);

}  // namespace tessivar::memory
