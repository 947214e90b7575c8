/*
 * Scores candidates and decides which of them fit. The caller finds the best relevance before
 * scoring any, then sorts by score and passes the costs in that order, since the walk favours
 * earlier entries.
 */
#include "memory/recall_rank.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessivar::memory {
namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr double kRecencyDays = 45.0;
constexpr std::uint64_t kItemFrameTokens = 6;

}  // namespace

double initial_best_relevance() { return std::numeric_limits<double>::min(); }

double recall_score(const ScoreFactors& f, double best, std::int64_t now_ms) {
  // Negative relevance becomes 0; with no search terms every candidate has 1.0, so all get the
  // full share.
  double r = std::clamp(f.relevance / best, 0.0, 1.0);
  // An item stamped after now (a clock set back) counts as brand new.
  double age = f.updated_at > now_ms ? 0.0 : static_cast<double>(now_ms - f.updated_at);
  double recency = std::exp((age / -kMsPerDay) / kRecencyDays);
  // A negative count (a hand-edited row) counts as unused, not as a NaN.
  double uses = static_cast<double>(std::max<std::int64_t>(f.uses, 0));
  // The cap takes hold at 20 uses: ln(21) / 3 is about 1.015.
  double use = std::min(std::log(uses + 1.0) / 3.0, 1.0);
  double total = ((f.importance * 0.15 / 5.0 + r * 0.65) + recency * 0.15) + use * 0.05;
  return std::round(total * 1000.0) / 1000.0;
}

std::uint64_t recall_cost(std::string_view content) {
  std::uint64_t chars = utf8::count_chars(content);
  // Ten characters cost 13 / 4 = 3, plus 6, so 9.
  return (chars + 3) / 4 + kItemFrameTokens;
}

Selection select_within(const std::vector<std::uint64_t>& costs, std::size_t limit, std::uint64_t budget) {
  Selection out;
  out.cuts.reserve(costs.size());
  std::size_t returned = 0;
  for (std::uint64_t cost : costs) {
    if (returned >= limit) {
      out.cuts.push_back(RecallCut::Limit);
      continue;
    }
    // Testing cost > budget first keeps the unsigned subtraction from wrapping. With budget 50,
    // costs 30, 25, 20 return the first and third.
    if (cost > budget || out.used_tokens > budget - cost) {
      out.cuts.push_back(RecallCut::Budget);
      continue;
    }
    out.used_tokens += cost;
    ++returned;
    out.cuts.push_back(RecallCut::Returned);
  }
  return out;
}

}  // namespace tessivar::memory
