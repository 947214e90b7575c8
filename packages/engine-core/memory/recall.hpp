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
// The full-text search ranks this many of the best matches first; when
// other projects' or superseded items leave fewer than kRecallCandidates of
// them, it ranks again eight times as many, and so on.
inline constexpr int kRecallWindow = 4 * kRecallCandidates;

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

// Registers window_bm25(items_fts, W) on the connection: the value
// bm25(items_fts) gives a row (no column weights, bit for bit) whenever the
// row can still be among the W best matches seen so far in the statement,
// and 0 (after every match: bm25 values are negative) when it cannot. So
// "ORDER BY window_bm25(...) LIMIT W" is the first W rows of "ORDER BY
// bm25(...)", and a row that cannot reach them costs no look-up of its
// length.
Status<std::string> add_window_rank(sql::Connection& db);

// The full-text statement: the best ?3 matches of the match text ?2 by
// bm25, each joined to its item, in bm25 order. Column 16 is the bm25
// value, column 17 is 1 when recall may hand the item out (current, and the
// user's or of the project ?1), else 0.
std::string search_statement();

// The candidates of the search under the lock: with terms, the best
// kRecallCandidates items by bm25 that recall may hand out, as a ranking of
// every match would give them (equal bm25 values in the database's order);
// without, the plain statement's (importance, then newest).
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
