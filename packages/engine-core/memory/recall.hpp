// memory/recall: the items that best fit a question, within an item limit
// and a token budget. Owns the candidate search (the user's items and the
// asking project's, never another project's or a superseded one), the
// ranking, the cut and the use counts that feed later rankings.
#pragma once

#include "memory/memory.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::records::api {
struct RecallQuery;
}

namespace tessivar::memory {

// The database hands recall at most this many candidates.
inline constexpr int kRecallCandidates = 50;

struct RecallCandidate {
  MemoryItem item;
  double relevance = 1.0;  // raw: larger is better
};

struct ScoredItem {
  MemoryItem item;
  double score = 0;
};

struct DroppedItem {
  std::string id;
  std::string reason;  // "limit" or "budget"
  bool operator==(const DroppedItem&) const = default;
};

struct RecallResult {
  std::vector<ScoredItem> items;
  std::vector<DroppedItem> dropped;
  std::uint64_t budget_tokens = 0;
  std::uint64_t used_tokens = 0;
};

// The effective item limit (default 8, 0 counts as 1, at most 20) and token
// budget (default 600, clamped to 50..4000).
std::size_t recall_limit(std::optional<std::uint64_t> limit);
std::uint64_t recall_budget(std::optional<std::uint64_t> budget);

// The candidates of the search under the lock: the full-text statement
// ranked by bm25 with terms, the plain one (importance, then newest) without.
MemoryResult<std::vector<RecallCandidate>> find_candidates(sql::Connection& db,
                                                           const std::optional<std::string>& project,
                                                           const std::vector<std::string>& terms);

// Reads the project's file back first (a text that names no project counts
// as none), then searches, ranks, cuts and counts the uses of what it hands
// out under one hold of the lock. The result shows the use counts from
// before this recall.
MemoryResult<RecallResult> recall(MemoryStore& store, const records::api::RecallQuery& query);

// The reply, written directly and compact: each item's sixteen keys in
// declaration order, then its score.
std::string write_recall_result(const RecallResult& result);

}  // namespace tessivar::memory
