// The database, its one connection and the item rows.
#include "memory/memory.hpp"

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/record.hpp"
#include "memory/recall.hpp"
#include "paths/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tessivar::memory {
namespace {

// Runs whole on every open; nothing alters a table that exists. An index
// added later is built on the first open of an older file: items_equal
// serves the merge lookups (the text in ASCII case among current items), so
// remembering probes it instead of reading every item.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS items (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  scope TEXT NOT NULL,
  project TEXT,
  content TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '',
  app TEXT,
  run TEXT,
  agent TEXT,
  importance INTEGER NOT NULL DEFAULT 3,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_used_at INTEGER,
  uses INTEGER NOT NULL DEFAULT 0,
  supersedes TEXT,
  superseded_by TEXT
);
CREATE INDEX IF NOT EXISTS items_project ON items(project);
CREATE VIRTUAL TABLE IF NOT EXISTS items_fts USING fts5(content, tags, content='items', content_rowid='rowid', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS items_ai AFTER INSERT ON items BEGIN INSERT INTO items_fts(rowid, content, tags) VALUES (new.rowid, new.content, new.tags); END;
CREATE TRIGGER IF NOT EXISTS items_ad AFTER DELETE ON items BEGIN INSERT INTO items_fts(items_fts, rowid, content, tags) VALUES ('delete', old.rowid, old.content, old.tags); END;
CREATE TRIGGER IF NOT EXISTS items_au AFTER UPDATE OF content, tags ON items BEGIN INSERT INTO items_fts(items_fts, rowid, content, tags) VALUES ('delete', old.rowid, old.content, old.tags); INSERT INTO items_fts(rowid, content, tags) VALUES (new.rowid, new.content, new.tags); END;
CREATE TABLE IF NOT EXISTS project_files (
  project TEXT PRIMARY KEY,
  written_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS import_batches (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  added INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS items_run ON items(run);
CREATE INDEX IF NOT EXISTS items_equal ON items(lower(content), kind, project) WHERE superseded_by IS NULL;
PRAGMA user_version = 2;
)sql";

// The file exists with 0600 before SQLite opens it, so the database never
// takes the process's umask; its -wal and -shm files copy this mode.
Status<std::string> create_private_file(const std::filesystem::path& file) {
  // O_CREAT without O_EXCL also accepts a file that is already there, whose mode stays as it was;
  // 0600 applies only on creation. O_NOFOLLOW makes the open fail when the last path component is
  // a symbolic link. The descriptor is closed at once because SQLite opens the file again by its
  // path.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(os_error::last());
  ::close(fd);
  return Ok{};
}

// The words of a text between runs of white space.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::string words = utf8::collapse_space(text);
  // Each pass cuts one word and jumps over the space after it. For "a bc" it takes [0, 1), moves
  // to 2, finds no more spaces, takes [2, 4) and stops at 5. An empty text gives no words.
  for (std::size_t at = 0; at < words.size();) {
    std::size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    out.push_back(words.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

// These three helpers fix the failure kind and the code string, leaving only the message to the
// caller.
MemoryError storage_error(std::string message) { return {FailureKind::io, "storage", std::move(message)}; }
MemoryError invalid_request(std::string message) {
  return {FailureKind::invalid, "invalid_request", std::move(message)};
}
MemoryError not_found(std::string message) { return {FailureKind::not_found, "not_found", std::move(message)}; }

std::filesystem::path db_path() { return paths::engine_dir() / "memory" / "memory.db"; }

// The order matters: the folder must exist before the file can be created, and the file before
// SQLite opens it. The first step that fails ends the open with its own text as a storage error,
// and no MemoryStore is made.
MemoryResult<std::unique_ptr<MemoryStore>> open_store(const std::filesystem::path& path) {
  if (auto made = files::create_folders(path.parent_path()); !made) return Err(storage_error(made.error()));
  if (auto made = create_private_file(path); !made) return Err(storage_error(made.error()));
  auto db = sql::Connection::open(path);
  if (!db) return Err(storage_error(db.error()));
  // Set ahead of the journal mode and the schema, since both may need a lock: with another
  // connection writing, they wait up to 3 seconds instead of failing at once as busy.
  if (auto set = db->busy_timeout(3000); !set) return Err(storage_error(set.error()));
  // With a write-ahead log, readers in other connections go on while one writes. The mode is
  // stored in the file, so repeating this on a later open changes nothing.
  if (auto set = db->exec("PRAGMA journal_mode = WAL;"); !set) return Err(storage_error(set.error()));
  // 32 MiB of page cache rather than SQLite's 2: a search reads the index
  // lengths of its matches and joins the best ones to their rows, pages
  // spread over the whole file, which the small cache read from disk anew.
  if (auto set = db->exec("PRAGMA cache_size = -32768;"); !set) return Err(storage_error(set.error()));
  if (auto made = db->exec(kSchema); !made) return Err(storage_error(made.error()));
  if (auto added = add_window_rank(*db); !added) return Err(storage_error(added.error()));
  return std::make_unique<MemoryStore>(std::move(*db));
}

// Opens the database on first use and hands every caller the same store. The pointer belongs to
// owner_, so it must not outlive this cell.
MemoryResult<MemoryStore*> StoreCell::store() {
  // The usual path takes no mutex: the acquire load pairs with the release store below, so a
  // thread that sees the pointer also sees the finished store.
  if (MemoryStore* s = open_.load(std::memory_order_acquire)) return s;
  std::lock_guard lock(open_mu_);
  // Looked at again under the mutex, because another thread may have opened the store while this
  // one waited.
  if (MemoryStore* s = open_.load(std::memory_order_acquire)) return s;
  auto opened = open_store(file_);
  // A failed open leaves open_ null, so the next call tries again rather than repeating an old
  // error.
  if (!opened) return Err(std::move(opened).error());
  owner_ = std::move(*opened);
  open_.store(owner_.get(), std::memory_order_release);
  return owner_.get();
}

// ---- items ------------------------------------------------------------------------

Result<MemoryItem, std::string> item_from_row(const sql::Statement& row) {
  // Columns are read in order; the first that fails names the fault.
  std::optional<std::string> fault;
  // Works for each column type through the generic parameters. After the first fault later results
  // are dropped, so the calls below need no check of their own and one test at the end is enough.
  auto read = [&](auto result, auto& out) {
    if (fault) return;
    if (!result) fault = std::move(result).error();
    else out = std::move(*result);
  };
  MemoryItem item;
  std::string kind, tags;
  std::int64_t importance = 0;
  // The numbers are positions in kItemColumns; a column added or moved there must be moved here as
  // well.
  read(row.text(0), item.id);
  read(row.text(1), kind);
  read(row.text(2), item.scope);
  read(row.optional_text(3), item.project);
  read(row.text(4), item.content);
  read(row.text(5), tags);
  read(row.optional_text(6), item.app);
  read(row.optional_text(7), item.run);
  read(row.optional_text(8), item.agent);
  read(row.integer(9), importance);
  read(row.integer(10), item.created_at);
  read(row.integer(11), item.updated_at);
  read(row.optional_integer(12), item.last_used_at);
  read(row.integer(13), item.uses);
  read(row.optional_text(14), item.supersedes);
  read(row.optional_text(15), item.superseded_by);
  if (fault) return Err(std::move(*fault));
  // A kind that parse_kind does not know is read as Project, so one odd row does not make a whole
  // listing fail.
  item.kind = parse_kind(kind).value_or(MemoryKind::Project);
  item.tags = split_words(tags);
  // Clamped to 1 to 5 before narrowing: 0 becomes 1 and 300 becomes 5, where a bare cast would
  // turn 300 into 44.
  item.importance = static_cast<std::uint8_t>(importance < 1 ? 1 : importance > 5 ? 5 : importance);
  return item;
}

// Keeps the store locked until the item has been read. Code that already holds the connection uses
// the overload below.
MemoryResult<MemoryItem> get_item(MemoryStore& store, std::string_view id) {
  auto db = store.lock();
  return get_item(db.db(), id);
}

MemoryResult<MemoryItem> get_item(sql::Connection& db, std::string_view id) {
  auto stmt = db.prepare("SELECT " + std::string(kItemColumns) + " FROM items WHERE id = ?1");
  if (!stmt) return Err(storage_error(stmt.error()));
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return Err(storage_error(row.error()));
  // A step without a row is the only case reported as not found; a failed step or an unreadable
  // column is a storage error.
  if (!*row) return Err(not_found("No memory item with this id."));
  auto item = item_from_row(*stmt);
  if (!item) return Err(storage_error(item.error()));
  return std::move(*item);
}

// Lists the current items of one project, oldest first. Items without a project never match, since
// NULL equals nothing in SQL.
MemoryResult<std::vector<MemoryItem>> list_project_items(sql::Connection& db, std::string_view project) {
  auto stmt = db.prepare("SELECT " + std::string(kItemColumns) +
                         " FROM items WHERE project = ?1 AND superseded_by IS NULL ORDER BY created_at");
  if (!stmt) return Err(storage_error(stmt.error()));
  stmt->bind(1, project);
  return read_items(*stmt);
}

// The statement must select kItemColumns in their order, with its parameters already bound.
MemoryResult<std::vector<MemoryItem>> read_items(sql::Statement& stmt) {
  return read_rows<MemoryItem>(stmt, item_from_row);
}

// Deletes an item and makes the items it had replaced current again: if A is superseded by B,
// deleting B clears A's mark and A is listed once more. These are two separate statements, so a
// caller that needs both or neither wraps them in a Transaction. An unknown id changes nothing and
// still succeeds. The delete trigger removes the item's search entry; clearing the mark fires no
// trigger, as items_au watches only content and tags.
Status<std::string> delete_item_row(sql::Connection& db, std::string_view id) {
  for (std::string_view text :
       {"DELETE FROM items WHERE id = ?1", "UPDATE items SET superseded_by = NULL WHERE superseded_by = ?1"}) {
    auto stmt = db.prepare(text);
    if (!stmt) return Err(stmt.error());
    if (auto ran = stmt->bind(1, id).run(); !ran) return ran;
  }
  return Ok{};
}

}  // namespace tessivar::memory

TESSIVAR_JSON_DEFINE(tessivar::memory::MemoryItem);
