// What the memory tests on a real store share: the store of a file, an
// item remembered by type and text, and one value of a query.
#pragma once

#include "memory/memory.hpp"
#include "records/api/memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessivar::memory::test_store {

inline std::unique_ptr<MemoryStore> open_test_store(const std::filesystem::path& file) {
  auto s = open_store(file);
  if (!s) ADD_FAILURE() << s.error().message;
  return s ? std::move(*s) : nullptr;
}

// The stored item's id, or "" (and a failure) when remembering fails.
inline std::string remember_text(MemoryStore& store, const std::string& type, const std::string& content,
                                 std::optional<std::string> project = {}) {
  records::api::NewItem item;
  item.type = type;
  item.content = content;
  item.project = std::move(project);
  auto stored = remember(store, item);
  EXPECT_TRUE(stored) << (stored ? "" : stored.error().message);
  return stored ? stored->id : "";
}

// The first row's first column as text ("null", "no row", or the failure).
inline std::string scalar(sql::Connection& db, const std::string& query) {
  auto stmt = db.prepare(query);
  if (!stmt) return "prepare: " + stmt.error();
  auto row = stmt->step();
  if (!row || !*row) return "no row";
  if (stmt->type(0) == sql::ColumnType::Integer) return std::to_string(*stmt->integer(0));
  auto t = stmt->optional_text(0);
  return t && *t ? **t : "null";
}

}  // namespace tessivar::memory::test_store
