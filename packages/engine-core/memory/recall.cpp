#include "memory/recall.hpp"

#include "json/entry.hpp"
#include "json/value.hpp"
#include "memory/markdown.hpp"
#include "memory/recall_rank.hpp"
#include "memory/search_terms.hpp"
#include "records/api/memory.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <queue>
#include <utility>
#include <vector>

namespace tessivar::memory {
namespace {

constexpr std::size_t kDefaultLimit = 8;
constexpr std::size_t kMaxLimit = 20;
constexpr std::uint64_t kDefaultBudget = 600;
constexpr std::uint64_t kMinBudget = 50;
constexpr std::uint64_t kMaxBudget = 4000;

// Without terms: an empty MATCH text is an FTS5 syntax error, so the plain
// statement ranks by importance and then the newest change.
std::string plain_statement() {
  return "SELECT " + std::string(kItemColumns) +
         " FROM items WHERE superseded_by IS NULL AND (scope = 'user' OR project = ?1)"
         " ORDER BY importance DESC, updated_at DESC LIMIT " +
         std::to_string(kRecallCandidates);
}

bool wanted(const std::vector<MemoryKind>& kinds, MemoryKind kind) {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Most matches are rows recall may hand out, so the first window is enough
// but where other projects' or superseded items lead the ranking. Each
// retry ranks every match again, so the window grows fast.
constexpr std::int64_t kWindowGrowth = 8;

// The candidate of a row of either statement: the item, then (with a
// search) the bm25 value in column 16.
Result<RecallCandidate, std::string> candidate_from_row(const sql::Statement& row, bool search) {
  auto item = item_from_row(row);
  if (!item) return Err(std::move(item).error());
  RecallCandidate c{std::move(*item), 1.0};
  if (!search) return c;
  auto bm25 = row.real(16);
  if (!bm25) return Err(std::move(bm25).error());
  c.relevance = -*bm25;
  return c;
}

MemoryResult<std::vector<RecallCandidate>> plain_candidates(sql::Connection& db,
                                                            const std::optional<std::string>& project) {
  auto stmt = db.prepare(plain_statement());
  if (!stmt) return Err(storage_error(stmt.error()));
  stmt->bind(1, project);
  return read_rows<RecallCandidate>(*stmt, [](const sql::Statement& row) { return candidate_from_row(row, false); });
}

struct Window {
  std::int64_t matches = 0;  // rows the window held, wanted or not
  std::vector<RecallCandidate> candidates;
};

// The wanted rows among the best `window` matches, in bm25 order, at most
// kRecallCandidates of them.
MemoryResult<Window> search_window(sql::Connection& db, const std::optional<std::string>& project,
                                   const std::string& match, std::int64_t window) {
  auto stmt = db.prepare(search_statement());
  if (!stmt) return Err(storage_error(stmt.error()));
  stmt->bind(1, project).bind(2, match).bind(3, window);
  Window out;
  while (out.candidates.size() < kRecallCandidates) {
    auto row = stmt->step();
    if (!row) return Err(storage_error(row.error()));
    if (!*row) break;
    ++out.matches;
    auto wanted = stmt->integer(17);
    if (!wanted) return Err(storage_error(wanted.error()));
    if (*wanted == 0) continue;
    auto c = candidate_from_row(*stmt, true);
    if (!c) return Err(storage_error(c.error()));
    out.candidates.push_back(std::move(*c));
  }
  return out;
}

// One statement raises the count of every returned item: the rows change
// as with one update each, for one prepare instead of up to 20. The counts
// are statistics, so their commit skips the log's sync, which on a busy
// disk was most of a recall's time: a power cut may take the last of them
// back, never the file's consistency nor another change.
Status<MemoryError> count_uses(sql::Connection& db, const std::vector<ScoredItem>& items, std::int64_t at) {
  if (items.empty()) return Ok{};
  std::string text = "UPDATE items SET uses = uses + 1, last_used_at = ?1 WHERE id IN (";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "?" : ", ?") + std::to_string(i + 2);
  text += ')';
  auto tx = sql::Transaction::begin_unsynced(db);
  if (!tx) return Err(storage_error(tx.error()));
  auto stmt = db.prepare(text);
  if (!stmt) return Err(storage_error(stmt.error()));
  stmt->bind(1, at);
  for (std::size_t i = 0; i < items.size(); ++i) stmt->bind(static_cast<int>(i + 2), items[i].item.id);
  if (auto ran = stmt->run(); !ran) return Err(storage_error(ran.error()));
  if (auto done = tx->commit(); !done) return Err(storage_error(done.error()));
  return Ok{};
}

}  // namespace

// ---- window_bm25 ---------------------------------------------------------------

namespace {

// bm25's constants as FTS5 uses them.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// What one run of the statement keeps between its rows.
struct Run {
  std::vector<double> idf;   // per phrase, as bm25 takes it from the table
  std::vector<double> freq;  // per phrase, of the current row
  std::vector<int> reach;    // per column, of the current row: the end of its last hit
  double avgdl = 0;
  std::int64_t window = 0;
  // The window's sums so far (bm25 negated), the least on top.
  std::priority_queue<double, std::vector<double>, std::greater<>> best;
  // A row asked for twice gives its first answer: counting it again in the
  // window would raise the bar by a row that is not there.
  bool asked = false;
  sqlite3_int64 last_row = 0;
  double last_value = 0;
};

void free_run(void* run) { delete static_cast<Run*>(run); }

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
  ++*static_cast<sqlite3_int64*>(hits);
  return SQLITE_OK;
}

// bm25's sum for the current row's phrase counts at a row length, in the
// order of bm25's own arithmetic, so the value is the same to the bit.
double sum_at(const Run& run, double length) {
  double score = 0.0;
  for (std::size_t i = 0; i < run.idf.size(); ++i) {
    score += run.idf[i] * ((run.freq[i] * (kK1 + 1.0)) / (run.freq[i] + kK1 * (1 - kB + kB * length / run.avgdl)));
  }
  return score;
}

// The run's figures, made on its first row as bm25 makes them: the mean row
// length and each phrase's IDF from the number of rows that hold it.
int start_run(const Fts5ExtensionApi* api, Fts5Context* fts, std::int64_t window, Run** out) {
  *out = static_cast<Run*>(api->xGetAuxdata(fts, 0));
  if (*out) return SQLITE_OK;
  Run* run = new (std::nothrow) Run;
  if (!run) return SQLITE_NOMEM;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  int phrases = api->xPhraseCount(fts);
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    // Below zero for a phrase in more than half the rows: bm25 floors it.
    double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    run->idf.push_back(idf <= 0.0 ? 1e-6 : idf);
  }
  if (rc != SQLITE_OK) {
    delete run;
    return rc;
  }
  run->freq.assign(run->idf.size(), 0.0);
  run->reach.assign(static_cast<std::size_t>(std::max(api->xColumnCount(fts), 0)), 0);
  run->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  run->window = window;
  // On failure SQLite frees the run itself.
  if (rc = api->xSetAuxdata(fts, run, free_run); rc != SQLITE_OK) return rc;
  *out = run;
  return SQLITE_OK;
}

// The row's value: its bm25, or 0 when even the shortest length it can have
// leaves it below the window's least. Each column holds at least the
// tokens up to the end of its last hit, and the sum only falls as the
// length grows, so the bound is never under the row's true sum.
int rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, Run& run, double* value) {
  std::fill(run.freq.begin(), run.freq.end(), 0.0);
  std::fill(run.reach.begin(), run.reach.end(), 0);
  int hits = 0;
  int rc = api->xInstCount(fts, &hits);
  for (int i = 0; rc == SQLITE_OK && i < hits; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK) break;
    run.freq[static_cast<std::size_t>(phrase)] += 1.0;
    int& reach = run.reach[static_cast<std::size_t>(column)];
    reach = std::max(reach, offset + api->xPhraseSize(fts, phrase));
  }
  if (rc != SQLITE_OK) return rc;
  bool full = run.window > 0 && std::cmp_greater_equal(run.best.size(), run.window);
  if (full) {
    double shortest = 0;
    for (int reach : run.reach) shortest += reach;
    if (sum_at(run, shortest) < run.best.top()) {
      *value = 0.0;
      return SQLITE_OK;
    }
  }
  int length = 0;
  if (rc = api->xColumnSize(fts, -1, &length); rc != SQLITE_OK) return rc;
  double sum = sum_at(run, static_cast<double>(length));
  if (run.window > 0) {
    run.best.push(sum);
    if (std::cmp_greater(run.best.size(), run.window)) run.best.pop();
  }
  *value = -1.0 * sum;
  return SQLITE_OK;
}

void window_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int count, sqlite3_value** args) {
  if (count != 1) {
    sqlite3_result_error(ctx, "window_bm25 takes the full-text table and the window", -1);
    return;
  }
  Run* run = nullptr;
  int rc = start_run(api, fts, sqlite3_value_int64(args[0]), &run);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_int64 row = api->xRowid(fts);
  if (!run->asked || run->last_row != row) {
    double value = 0;
    if (rc = rank_row(api, fts, *run, &value); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    run->asked = true;
    run->last_row = row;
    run->last_value = value;
  }
  sqlite3_result_double(ctx, run->last_value);
}

// FTS5 hands out its interface through a pointer bound to "SELECT fts5(?)".
fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace

Status<std::string> add_window_rank(sql::Connection& db) {
  fts5_api* api = fts5_of(db.handle());
  if (!api) return Err(std::string("this SQLite has no full-text search (FTS5)"));
  if (api->xCreateFunction(api, "window_bm25", nullptr, window_bm25, nullptr) != SQLITE_OK) return Err(db.error_text());
  return Ok{};
}

// The full-text search ranks inside the index first: bm25 over the bare
// matches, cut to a window, and only the window's rows are joined to their
// items and read. window_bm25 is bm25 for every row that can still reach
// the window, so a match that cannot costs no look-up of its length. Which rows recall may hand out (current ones, the user's
// or this project's) is a column rather than a filter, so the reader sees
// whether a full window held enough of them; the outer join keeps a match
// whose item is gone in that count.
std::string search_statement() {
  return "SELECT " + std::string(kItemColumnsQualified) +
         ", ranked.score, CASE WHEN items.superseded_by IS NULL"
         " AND (items.scope = 'user' OR items.project = ?1) THEN 1 ELSE 0 END"
         " FROM (SELECT rowid, window_bm25(items_fts, ?3) AS score FROM items_fts WHERE items_fts MATCH ?2"
         " ORDER BY score LIMIT ?3) AS ranked LEFT JOIN items ON items.rowid = ranked.rowid"
         " ORDER BY ranked.score";
}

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
  if (terms.empty()) return plain_candidates(db, project);
  std::string match = fts_query(terms);
  for (std::int64_t window = kRecallWindow;; window *= kWindowGrowth) {
    auto found = search_window(db, project, match, window);
    if (!found) return Err(std::move(found).error());
    // A window that was not full held every match; one that held enough
    // wanted rows holds the best of them.
    bool whole = found->matches < window || found->candidates.size() == kRecallCandidates;
    if (whole) return std::move(found->candidates);
  }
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

  // Stamped with the scoring time; a failure raises no count at all.
  if (auto counted = count_uses(db.db(), result.items, now); !counted) return Err(counted.error());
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
    json::put_key(out, "id", true);
    json::append_string(out, result.dropped[i].id);
    json::put_key(out, "reason", false);
    json::append_string(out, result.dropped[i].reason);
    out += '}';
  }
  out += ']';
  json::put_key(out, "budgetTokens", false);
  json::append_unsigned(out, result.budget_tokens);
  json::put_key(out, "usedTokens", false);
  json::append_unsigned(out, result.used_tokens);
  out += '}';
  return out;
}

}  // namespace tessivar::memory
