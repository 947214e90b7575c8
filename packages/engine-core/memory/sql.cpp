/*
 * Wraps SQLite's C interface in movable owners of a connection, a statement and a transaction, and
 * turns its result codes into error texts. A connection prepares statements, which are bound,
 * stepped and then read column by column. A transaction keeps a pointer to its Connection object,
 * which must therefore stay in place until the transaction ends. The connection's synchronous
 * setting is shared state: it is FULL from opening on, and an unsynced transaction lowers it and
 * puts it back.
 */
#include "memory/sql.hpp"

#include <sqlite3.h>

#include <utility>

namespace tessivar::memory::sql {
namespace {

const char* type_word(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

// How every commit but an unsynced transaction's runs.
constexpr const char* kSynced = "PRAGMA synchronous = FULL";

// A null in column 2 where text was asked for gives "column 2 holds null, not text".
std::string wrong_type(int column, int type, const char* wanted) {
  return "column " + std::to_string(column) + " holds " + type_word(type) + ", not " + wanted;
}

}  // namespace

// ---- Connection -------------------------------------------------------------------

Result<Connection, std::string> Connection::open(const std::filesystem::path& file) {
  // The object owns the handle from the start, so each early return below closes it, even after a
  // failed open. NOMUTEX turns off SQLite's own locking of the connection: callers must keep two
  // threads from using it at once.
  Connection c;
  int rc =
      sqlite3_open_v2(file.c_str(), &c.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a handle, which carries the text.
    std::string text = c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc);
    return Err(std::move(text));
  }
  sqlite3_extended_result_codes(c.db_, 0);
  if (auto set = c.exec(kSynced); !set) return Err(std::move(set).error());
  return c;
}

Connection::~Connection() {
  // With close_v2, a connection that still has unfinalized statements lives on inside SQLite until
  // the last of them is finalized.
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Status<std::string> Connection::exec(std::string_view script) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise. It stops at the
  // first statement that fails; the ones before it stay applied unless a transaction is open.
  std::string text(script);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Ok{};
  std::string out = message ? message : sqlite3_errstr(rc);
  // SQLite allocated the message, so it is released with sqlite3_free, after the copy.
  sqlite3_free(message);
  return Err(std::move(out));
}

Result<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles just the first statement of the text: the null last argument means that whatever
  // follows it is not reported. Scripts go through exec.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err(error_text());
  }
  return Statement(db_, stmt);
}

Status<std::string> Connection::busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return Err(error_text());
  return Ok{};
}

// Rows touched by the latest finished INSERT, UPDATE or DELETE; a SELECT in between leaves the
// number as it was.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::string Connection::error_text() const { return db_ ? sqlite3_errmsg(db_) : "no database connection"; }

// ---- Statement --------------------------------------------------------------------

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

// Keeps the first bind failure, so binds can be chained unchecked and step reports it.
void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before the
  // step. Parameter indexes start at 1, column indexes at 0.
  note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

// An absent value binds NULL, which "=" never matches; a query that must find it compares with IS,
// as "project IS ?2" does in remember.cpp.
Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, std::nullopt);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind(index, std::nullopt);
}

Result<bool, std::string> Statement::step() {
  // Stops before SQLite runs anything: a parameter that failed to bind would otherwise count as
  // NULL.
  if (bind_error_) return Err(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(std::string(sqlite3_errmsg(db_)));
}

Status<std::string> Statement::run() {
  // Steps to the end and drops any rows, so a statement that returns some still completes.
  for (;;) {
    auto row = step();
    if (!row) return Err(std::move(row).error());
    if (!*row) return Ok{};
  }
}

ColumnType Statement::type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

Result<std::string, std::string> Statement::text(int column) const {
  // The type is read before the value, because SQLite would convert silently: an integer 5 is
  // refused here, not returned as "5".
  int t = sqlite3_column_type(stmt_, column);
  if (t != SQLITE_TEXT) return Err(wrong_type(column, t, "text"));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::optional<std::string>, std::string> Statement::optional_text(int column) const {
  // Only NULL becomes an empty optional; other wrong types still fail in text.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return Err(std::move(t).error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t, std::string> Statement::integer(int column) const {
  int t = sqlite3_column_type(stmt_, column);
  if (t != SQLITE_INTEGER) return Err(wrong_type(column, t, "an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>, std::string> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto v = integer(column);
  if (!v) return Err(std::move(v).error());
  return std::optional<std::int64_t>(*v);
}

Result<double, std::string> Statement::real(int column) const {
  // Strict as well: a value stored as the integer 3 is refused, not widened to 3.0.
  int t = sqlite3_column_type(stmt_, column);
  if (t != SQLITE_FLOAT) return Err(wrong_type(column, t, "a float"));
  return sqlite3_column_double(stmt_, column);
}

// ---- Transaction ------------------------------------------------------------------

Result<Transaction, std::string> Transaction::begin(Connection& db) {
  // A plain BEGIN takes no lock until the first read or write, so a busy database shows up at a
  // later statement. It fails if a transaction is already open.
  if (auto began = db.exec("BEGIN"); !began) return Err(std::move(began).error());
  return Transaction(db, false);
}

namespace {

Result<bool, std::string> in_wal_mode(Connection& db) {
  auto mode = db.prepare("PRAGMA journal_mode");
  if (!mode) return Err(std::move(mode).error());
  auto row = mode->step();
  if (!row) return Err(std::move(row).error());
  return *row && mode->text(0).value_or("") == "wal";
}

}  // namespace

// Only the write-ahead log keeps the file whole through a power cut
// without the sync; with a rollback journal (WAL refused by the file
// system) the transaction stays synced.
Result<Transaction, std::string> Transaction::begin_unsynced(Connection& db) {
  auto wal = in_wal_mode(db);
  if (!wal) return Err(std::move(wal).error());
  if (!*wal) return begin(db);
  // Set before BEGIN because SQLite does not allow this change inside a transaction. If BEGIN then
  // fails, no Transaction exists to restore the setting, so it is restored here.
  if (auto set = db.exec("PRAGMA synchronous = NORMAL"); !set) return Err(std::move(set).error());
  if (auto began = db.exec("BEGIN"); !began) {
    (void)db.exec(kSynced);
    return Err(std::move(began).error());
  }
  return Transaction(db, true);
}

// Rolls back whatever was not committed, so an early return on an error undoes the work. After a
// commit or a move the pointer is null and nothing happens.
Transaction::~Transaction() {
  if (!db_) return;
  // A failed rollback leaves nothing better to do: SQLite has then ended
  // the transaction itself.
  (void)db_->exec("ROLLBACK");
  (void)resync(*db_);
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), unsynced_(other.unsynced_) {}

Status<std::string> Transaction::commit() {
  // Cleared first so the destructor does not end the transaction a second time. Commit therefore
  // needs a live transaction and can be called on it only once.
  Connection* db = std::exchange(db_, nullptr);
  auto done = db->exec("COMMIT");
  // A COMMIT that fails on a busy database keeps the transaction open.
  if (!done) (void)db->exec("ROLLBACK");
  // Runs after COMMIT or ROLLBACK, as the setting cannot change before. A COMMIT error takes
  // precedence over one from here.
  auto synced = resync(*db);
  if (!done) return done;
  return synced;
}

Status<std::string> Transaction::resync(Connection& db) const {
  if (!unsynced_) return Ok{};
  return db.exec(kSynced);
}

}  // namespace tessivar::memory::sql
