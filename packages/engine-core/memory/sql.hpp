// memory/sql: the memory's thin layer over SQLite's C API. Owns the one kind
// of connection the memory opens, prepared statements with bound parameters
// and typed column reads, and the transaction guard. Statement text is
// always fixed; every value goes in through a bind. Errors are the library's
// own texts.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tessivar::memory::sql {

class Statement;

class Connection {
 public:
  // Read-write, created when missing, without SQLite's own per-connection
  // mutex (the owner serialises every use). Every commit syncs the log
  // (synchronous FULL) unless a transaction says otherwise.
  static Result<Connection, std::string> open(const std::filesystem::path& file);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A script of statements without parameters, run in full.
  Status<std::string> exec(std::string_view script);
  Result<Statement, std::string> prepare(std::string_view sql);
  Status<std::string> busy_timeout(int ms);

  // Rows the last INSERT, UPDATE or DELETE touched.
  std::int64_t changes() const;
  std::string error_text() const;
  // The library's handle, for the memory's own SQL functions.
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1. A failed bind is kept and reported by the
  // next step, so binds chain.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<std::int64_t>& value);

  // True with a row to read, false when the statement is done.
  Result<bool, std::string> step();
  // Steps to the end, ignoring rows (for writes).
  Status<std::string> run();

  // Column reads of the current row; columns count from 0. A value of
  // another type fails with a text naming the column.
  ColumnType type(int column) const;
  Result<std::string, std::string> text(int column) const;
  Result<std::optional<std::string>, std::string> optional_text(int column) const;
  Result<std::int64_t, std::string> integer(int column) const;
  Result<std::optional<std::int64_t>, std::string> optional_integer(int column) const;
  Result<double, std::string> real(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void note_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<std::string> bind_error_;
};

// BEGIN (deferred) on construction through begin(); a guard that leaves
// its scope without commit() rolls back, so an early return never leaves
// half a change behind.
class Transaction {
 public:
  static Result<Transaction, std::string> begin(Connection& db);
  // For writes a power cut may take back (statistics): the commit does not
  // sync the write-ahead log (synchronous NORMAL for its span, FULL again
  // after). The file stays consistent, and the next synced commit or
  // checkpoint makes these changes durable with its own.
  static Result<Transaction, std::string> begin_unsynced(Connection& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status<std::string> commit();

 private:
  Transaction(Connection& db, bool unsynced) : db_(&db), unsynced_(unsynced) {}
  // After the end of an unsynced transaction: commits sync again.
  Status<std::string> resync(Connection& db) const;

  Connection* db_ = nullptr;  // null once committed or rolled back
  bool unsynced_ = false;
};

}  // namespace tessivar::memory::sql
