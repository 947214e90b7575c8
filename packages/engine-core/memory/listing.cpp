/*
 * Answers the two read requests on the memory, the project list and the filtered item list, and
 * writes the replies as JSON. An item query is first checked and turned into a filter, which then
 * decides both the SQL text and the values bound to it. Each listing runs its statement under the
 * store's lock and fails as a whole if a row cannot be read.
 */
#include "memory/listing.hpp"

#include "base/utf8.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "memory/markdown.hpp"
#include "memory/search_terms.hpp"
#include "records/memory.hpp"

#include <nlohmann/json.hpp>

namespace tessivar::memory {
namespace {

// list_projects reads the columns by position, and ORDER BY 3 means the third one,
// MAX(updated_at), so a column added before it would break both.
constexpr std::string_view kProjectsStatement =
    "SELECT project, COUNT(*), MAX(updated_at) FROM items WHERE project IS NOT NULL AND superseded_by IS NULL"
    " GROUP BY project ORDER BY 3 DESC";

// The checked filters of one listing.
struct ItemFilter {
  std::optional<std::string> project;
  std::optional<MemoryKind> kind;
  std::optional<std::string> match;
  bool user_only = false;
  bool include_old = false;
};

// The statement from its fixed pieces, in order. SQLite numbers named
// parameters by first appearance, so each piece present takes the next
// index; only those are bound.
MemoryResult<sql::Statement> prepare_listing(sql::Connection& db, const ItemFilter& f) {
  std::string text = "SELECT " + std::string(kItemColumnsQualified);
  // The "1 = 1" gives the form without a search a WHERE clause, so that each filter below can
  // start with AND.
  text += f.match ? " FROM items_fts JOIN items ON items.rowid = items_fts.rowid WHERE items_fts MATCH :q"
                  : " FROM items WHERE 1 = 1";
  if (f.project) text += " AND items.project = :project";
  if (f.user_only) text += " AND items.scope = 'user'";
  if (f.kind) text += " AND items.kind = :kind";
  if (!f.include_old) text += " AND items.superseded_by IS NULL";
  text += " ORDER BY items.updated_at DESC LIMIT " + std::to_string(kListedItems);

  auto stmt = db.prepare(text);
  if (!stmt) return Err(storage_error(stmt.error()));
  // These binds must follow the order of the pieces above. With a search and a kind but no
  // project, :q is 1 and :kind is 2.
  int next = 1;
  if (f.match) stmt->bind(next++, *f.match);
  if (f.project) stmt->bind(next++, *f.project);
  if (f.kind) stmt->bind(next++, kind_name(*f.kind));
  return std::move(*stmt);
}

template <class T>
std::string write_list(std::string_view key, const std::vector<T>& rows) {
  // Starts as an explicit array so that no rows are written as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : rows) list.push_back(json::to_value(row));
  return json::write_compact(nlohmann::json{{key, std::move(list)}});
}

}  // namespace

std::string write_projects(const std::vector<ProjectSummary>& projects) { return write_list("projects", projects); }
std::string write_items(const std::vector<MemoryItem>& items) { return write_list("items", items); }

MemoryResult<std::vector<ProjectSummary>> list_projects(MemoryStore& store) {
  auto db = store.lock();
  auto stmt = db->prepare(kProjectsStatement);
  if (!stmt) return Err(storage_error(stmt.error()));
  std::vector<ProjectSummary> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return Err(storage_error(row.error()));
    if (!*row) return out;
    auto project = stmt->text(0);
    auto count = stmt->integer(1);
    auto newest = stmt->integer(2);
    if (!project) return Err(storage_error(project.error()));
    if (!count) return Err(storage_error(count.error()));
    if (!newest) return Err(storage_error(newest.error()));
    out.push_back(ProjectSummary{std::move(*project), *count, *newest});
  }
}

MemoryResult<std::vector<MemoryItem>> list_items(MemoryStore& store, const records::ItemsQuery& query) {
  ItemFilter f;
  // A blank project counts as no filter, while one that normalizes to nothing is refused.
  if (query.project && !utf8::trim_space(*query.project).empty()) {
    f.project = normalize_project(*query.project);
    if (!f.project) return Err(invalid_request("project must be an absolute folder path."));
    // This call takes the store's lock itself, so it must come before the lock below: the mutex is
    // not recursive, and a nested hold would block for ever.
    if (auto synced = markdown::sync_project_file(store, *f.project); !synced) return Err(synced.error());
  }
  if (query.type && !query.type->empty()) {
    f.kind = parse_kind(*query.type);
    if (!f.kind) return Err(invalid_request("Unknown type."));
  }
  if (query.q) {
    auto terms = search_terms(*query.q);
    // A search text that yields no terms sets no filter, so the listing then shows items as if no
    // search was given.
    if (!terms.empty()) f.match = fts_query(terms);
  }
  f.user_only = query.scope == "user";
  f.include_old = query.include_old;

  // Declared before the statement, so the statement is destroyed first, while the lock is still
  // held.
  auto db = store.lock();
  auto stmt = prepare_listing(db.db(), f);
  if (!stmt) return Err(stmt.error());
  return read_items(*stmt);
}

}  // namespace tessivar::memory

TESSIVAR_JSON_DEFINE(tessivar::memory::ProjectSummary);
