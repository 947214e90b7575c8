#include "memory/recall.hpp"

#include "json/value.hpp"
#include "memory/markdown.hpp"
#include "memory/recall_rank.hpp"
#include "memory/search_terms.hpp"
#include "records/api/memory.hpp"
#include "records/entry.hpp"

#include <algorithm>

namespace tessivar::memory {
namespace {

constexpr std::size_t kDefaultLimit = 8;
constexpr std::size_t kMaxLimit = 20;
constexpr std::uint64_t kDefaultBudget = 600;
constexpr std::uint64_t kMinBudget = 50;
constexpr std::uint64_t kMaxBudget = 4000;

std::string search_statement() {
  return "SELECT " + std::string(ITEM_COLUMNS_QUALIFIED) +
         ", bm25(items_fts) FROM items_fts JOIN items ON items.rowid = items_fts.rowid"
         " WHERE items_fts MATCH ?2 AND items.superseded_by IS NULL"
         " AND (items.scope = 'user' OR items.project = ?1) ORDER BY bm25(items_fts) LIMIT " +
         std::to_string(kRecallCandidates);
}

// Without terms: an empty MATCH text is an FTS5 syntax error, so the plain
// statement ranks by importance and then the newest change.
std::string plain_statement() {
  return "SELECT " + std::string(ITEM_COLUMNS) +
         " FROM items WHERE superseded_by IS NULL AND (scope = 'user' OR project = ?1)"
         " ORDER BY importance DESC, updated_at DESC LIMIT " +
         std::to_string(kRecallCandidates);
}

bool wanted(const std::vector<MemoryKind>& kinds, MemoryKind kind) {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

Status<MemoryError> count_use(sql::Connection& db, const std::string& id, std::int64_t at) {
  auto stmt = db.prepare("UPDATE items SET uses = uses + 1, last_used_at = ?2 WHERE id = ?1");
  if (!stmt) return Err(storage_error(stmt.error()));
  if (auto ran = stmt->bind(1, id).bind(2, at).run(); !ran) return Err(storage_error(ran.error()));
  return Ok{};
}

}  // namespace

std::size_t recall_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultLimit;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, kMaxLimit));
}

std::uint64_t recall_budget(std::optional<std::uint64_t> budget) {
  if (!budget) return kDefaultBudget;
  return std::clamp(*budget, kMinBudget, kMaxBudget);
}

MemoryResult<std::vector<RecallCandidate>> find_candidates(sql::Connection& db,
                                                           const std::optional<std::string>& project,
                                                           const std::vector<std::string>& terms) {
  bool search = !terms.empty();
  auto stmt = db.prepare(search ? search_statement() : plain_statement());
  if (!stmt) return Err(storage_error(stmt.error()));
  stmt->bind(1, project);
  if (search) stmt->bind(2, fts_query(terms));

  std::vector<RecallCandidate> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return Err(storage_error(row.error()));
    if (!*row) break;
    auto item = item_from_row(*stmt);
    if (!item) return Err(storage_error(item.error()));
    RecallCandidate c{std::move(*item), 1.0};
    if (search) {
      auto bm25 = stmt->real(16);
      if (!bm25) return Err(storage_error(bm25.error()));
      c.relevance = -*bm25;
    }
    out.push_back(std::move(c));
  }
  return out;
}

MemoryResult<RecallResult> recall(MemoryStore& store, const records::api::RecallQuery& query) {
  std::optional<std::string> project = query.project ? normalize_project(*query.project) : std::nullopt;
  if (project) {
    if (auto synced = markdown::sync_project_file(store, *project); !synced) return Err(synced.error());
  }
  std::vector<MemoryKind> kinds;
  for (const auto& type : query.types) {
    if (auto kind = parse_kind(type)) kinds.push_back(*kind);
  }
  RecallResult result;
  result.budget_tokens = recall_budget(query.budget_tokens);
  std::size_t limit = recall_limit(query.limit);
  std::vector<std::string> terms = search_terms(query.query);

  // One hold from the search to the last use count, so no other memory
  // operation sees a recall half counted.
  auto db = store.lock();
  auto found = find_candidates(db.db(), project, terms);
  if (!found) return Err(found.error());
  std::vector<RecallCandidate> candidates;
  // The kind filter runs after the database's limit, as the ranking does.
  for (auto& c : *found) {
    if (wanted(kinds, c.item.kind)) candidates.push_back(std::move(c));
  }

  double best = initial_best_relevance();
  for (const auto& c : candidates) best = std::max(best, c.relevance);
  std::int64_t now = now_ms();
  std::vector<ScoredItem> ranked;
  ranked.reserve(candidates.size());
  for (auto& c : candidates) {
    ScoreFactors f{c.item.importance, c.relevance, c.item.updated_at, c.item.uses};
    ranked.push_back(ScoredItem{std::move(c.item), recall_score(f, best, now)});
  }
  // Stable: equal scores keep the database's order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const ScoredItem& a, const ScoredItem& b) { return a.score > b.score; });

  std::vector<std::uint64_t> costs;
  costs.reserve(ranked.size());
  for (const auto& s : ranked) costs.push_back(recall_cost(s.item.content));
  Selection selection = select_within(costs, limit, result.budget_tokens);
  result.used_tokens = selection.used_tokens;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    switch (selection.cuts[i]) {
      case RecallCut::Returned: result.items.push_back(std::move(ranked[i])); break;
      case RecallCut::Limit: result.dropped.push_back({ranked[i].item.id, "limit"}); break;
      case RecallCut::Budget: result.dropped.push_back({ranked[i].item.id, "budget"}); break;
    }
  }

  // Each count on its own, stamped with the scoring time; a failure keeps
  // the counts already raised.
  for (const auto& s : result.items) {
    if (auto counted = count_use(db.db(), s.item.id, now); !counted) return Err(counted.error());
  }
  return result;
}

std::string write_recall_result(const RecallResult& result) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < result.items.size(); ++i) {
    if (i != 0) out += ',';
    json::append_compact(out, result.items[i].item);
    // The item's object stays open for its score.
    out.pop_back();
    out += ",\"score\":";
    json::append_number(out, result.items[i].score);
    out += '}';
  }
  out += "],\"dropped\":[";
  for (std::size_t i = 0; i < result.dropped.size(); ++i) {
    if (i != 0) out += ',';
    out += '{';
    records::put_key(out, "id", true);
    json::append_string(out, result.dropped[i].id);
    records::put_key(out, "reason", false);
    json::append_string(out, result.dropped[i].reason);
    out += '}';
  }
  out += ']';
  records::put_key(out, "budgetTokens", false);
  json::append_unsigned(out, result.budget_tokens);
  records::put_key(out, "usedTokens", false);
  json::append_unsigned(out, result.used_tokens);
  out += '}';
  return out;
}

}  // namespace tessivar::memory
