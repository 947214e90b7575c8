// memory: the engine's lasting memory. Owns the database (memory.db in the
// engine folder, its schema and its one connection behind the store's
// lock), the item record and its row mapping, the failure value of every
// memory operation, and the text rules the memory operations share: kind
// words, project keys, tags, white space, full-text match texts, short ids
// and the clock.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"
#include "json/instances.hpp"
#include "json/shape.hpp"
#include "memory/sql.hpp"
#include "records/memory.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::records::api {
struct NewItem;
}

namespace tessivar::memory {

using records::MemoryKind;

// Its code is "storage" (io), "not_found", "invalid_request" (invalid) or
// "file" (io).
using MemoryError = Failure;

MemoryError storage_error(std::string message);
MemoryError invalid_request(std::string message);
MemoryError not_found(std::string message);

template <class T>
using MemoryResult = Result<T, MemoryError>;

struct MemoryItem {
  std::string id;
  MemoryKind kind = MemoryKind::Project;
  std::string scope;
  std::optional<std::string> project;
  std::string content;
  std::vector<std::string> tags;
  std::optional<std::string> app;
  std::optional<std::string> run;
  std::optional<std::string> agent;
  std::uint8_t importance = 3;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::int64_t uses = 0;
  std::optional<std::string> supersedes;
  std::optional<std::string> superseded_by;
  bool operator==(const MemoryItem&) const = default;
};

// The sixteen columns every whole-item query names, in the order
// item_from_row reads them; the qualified form for queries that join the
// full-text index.
inline constexpr std::string_view kItemColumns =
    "id, kind, scope, project, content, tags, app, run, agent, importance, created_at, updated_at, "
    "last_used_at, uses, supersedes, superseded_by";
inline constexpr std::string_view kItemColumnsQualified =
    "items.id, items.kind, items.scope, items.project, items.content, items.tags, items.app, items.run, "
    "items.agent, items.importance, items.created_at, items.updated_at, items.last_used_at, items.uses, "
    "items.supersedes, items.superseded_by";

// The current row of a query over kItemColumns. An unknown kind reads as
// project, importance is clamped to 1..5; a value of the wrong type fails
// with the column's text.
Result<MemoryItem, std::string> item_from_row(const sql::Statement& row);

// Every row of a prepared query, each read by `from_row`; the first row
// that fails fails the list ("storage").
template <class T, class FromRow>
MemoryResult<std::vector<T>> read_rows(sql::Statement& stmt, FromRow from_row) {
  std::vector<T> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return Err(storage_error(row.error()));
    if (!*row) return out;
    auto value = from_row(stmt);
    if (!value) return Err(storage_error(value.error()));
    out.push_back(std::move(*value));
  }
}

// Every row of a prepared query over kItemColumns.
MemoryResult<std::vector<MemoryItem>> read_items(sql::Statement& stmt);

// Deletes the item and clears `superseded_by` on the items it had replaced.
// The caller holds the lock and a transaction: apart, a failure of the
// second would leave those items hidden for good.
Status<std::string> delete_item_row(sql::Connection& db, std::string_view id);

// The one connection, behind its lock. The lock covers the project memory
// files too: an operation that reads a file back, changes items and
// rewrites the file does all three in one hold.
class MemoryStore {
 public:
  explicit MemoryStore(sql::Connection db) : db_(std::move(db)) {}

  class Locked {
   public:
    sql::Connection& db() { return *db_; }
    sql::Connection* operator->() { return db_; }

   private:
    friend class MemoryStore;
    Locked(std::mutex& mu, sql::Connection& db) : lock_(mu), db_(&db) {}
    std::unique_lock<std::mutex> lock_;
    sql::Connection* db_;
  };
  Locked lock() { return Locked(mu_, db_); }

 private:
  std::mutex mu_;
  sql::Connection db_;
};

MemoryResult<std::unique_ptr<MemoryStore>> open_store(const std::filesystem::path& path);
std::filesystem::path db_path();  // <engine folder>/memory/memory.db

// The store of one database file, opened on first use. A failed open is not
// kept: the next call tries again, so a mended folder works without a
// restart. Once open, the store lives as long as the cell and is never
// replaced.
class StoreCell {
 public:
  explicit StoreCell(std::filesystem::path file) : file_(std::move(file)) {}
  StoreCell(const StoreCell&) = delete;
  StoreCell& operator=(const StoreCell&) = delete;

  MemoryResult<MemoryStore*> store();

 private:
  const std::filesystem::path file_;
  // Taken only while the cell is empty; concurrent first callers wait on
  // it, so one open runs at a time.
  std::mutex open_mu_;
  std::atomic<MemoryStore*> open_{nullptr};
  std::unique_ptr<MemoryStore> owner_;
};

// Current or superseded; "not_found" when no row has the id. The first
// form takes the lock, the second runs under the caller's hold.
MemoryResult<MemoryItem> get_item(MemoryStore& store, std::string_view id);
MemoryResult<MemoryItem> get_item(sql::Connection& db, std::string_view id);

// Every current item of a project, oldest first. The caller holds the lock.
MemoryResult<std::vector<MemoryItem>> list_project_items(sql::Connection& db, std::string_view project);

// ---- text rules -------------------------------------------------------------------

std::string_view kind_name(MemoryKind kind);
// A kind word or one of its other words, trimmed, A-Z folded.
std::optional<MemoryKind> parse_kind(std::string_view text);
// The project key of a path: slashes forward, trailing ones dropped, drive
// and network paths lower-cased; nothing when the text names no absolute
// folder.
std::optional<std::string> normalize_project(std::string_view text);
// Lower-case letters, digits, '-' and '_', at most 32 characters each, at
// most 8 distinct tags; a tag that holds a secret is dropped whole.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);
std::string collapse_whitespace(std::string_view text);
// Quoted prefix terms joined with " OR ".
std::string fts_query(const std::vector<std::string>& terms);
std::string new_id();  // 12 lower-case hex digits
std::int64_t now_ms();

// The most characters an item's text may have.
inline constexpr std::size_t kItemChars = 1000;

// The gate every text passes on its way into an item: white space
// collapsed, secrets scrubbed, refused with `empty` when nothing is left and
// with `too_long` past kItemChars. A text too long to scrub at all is
// refused as too long before scrubbing, never stored unscrubbed.
MemoryResult<std::string> gate_text(std::string_view raw, std::string_view empty, std::string_view too_long);

// ---- operations -------------------------------------------------------------------

// The lookup of find_equal, one probe of the index items_equal: ?1 the
// kind word, ?2 the project (NULL for none), ?3 the text. SQLite's lower()
// folds A-Z only, so other letters must match as they are.
inline constexpr std::string_view kEqualTextStatement =
    "SELECT id FROM items WHERE superseded_by IS NULL AND kind = ?1 AND project IS ?2 AND "
    "lower(content) = lower(?3)";

// The id of a current item of that kind and project whose text equals
// `text` in ASCII case; a user item is looked up without a project. The
// caller holds the lock.
MemoryResult<std::optional<std::string>> find_equal(sql::Connection& db, MemoryKind kind,
                                                    const std::optional<std::string>& project, std::string_view text);

// Stores one item, or merges it into an equal current one, and returns it
// as stored. Takes the lock itself.
MemoryResult<MemoryItem> remember(MemoryStore& store, const records::api::NewItem& item);

// Rewrites a project's memory file from its items and records its hash.
// The first form runs under the caller's hold of the lock, the second
// takes it itself.
Status<MemoryError> write_project_file(sql::Connection& db, std::string_view project);
Status<MemoryError> write_project_file(MemoryStore& store, std::string_view project);

// ---- JSON shape -------------------------------------------------------------------

constexpr auto json_shape(const MemoryItem*) {
  using T = MemoryItem;
  return json::record<T>("MemoryItem", json::field("id", &T::id), json::field("type", &T::kind),
                         json::field("scope", &T::scope), json::field("project", &T::project),
                         json::field("content", &T::content), json::field("tags", &T::tags),
                         json::field("app", &T::app), json::field("run", &T::run), json::field("agent", &T::agent),
                         json::field("importance", &T::importance), json::field("createdAt", &T::created_at),
                         json::field("updatedAt", &T::updated_at), json::field("lastUsedAt", &T::last_used_at),
                         json::field("uses", &T::uses), json::field("supersedes", &T::supersedes),
                         json::field("supersededBy", &T::superseded_by));
}

}  // namespace tessivar::memory

TESSIVAR_JSON_DECLARE(tessivar::memory::MemoryItem);
