// records/memory: the JSON forms the memory shares with the rest of the
// system. Owns the memory type words, one exported memory, the compact
// `type` and `importance` entries of the item replies, and the query of
// the item listing.
#pragma once

#include "result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::records {

enum class MemoryKind { Project, User, Episode, Skill };

std::string_view memory_kind_word(MemoryKind kind);

struct ExportItem {
  std::string content;
  MemoryKind type = MemoryKind::Project;
  std::optional<std::string> project;  // written as null when absent
  std::vector<std::string> tags;
  std::optional<std::uint8_t> importance;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> updated_at;
  bool operator==(const ExportItem&) const = default;
};

void put_kind(std::string& out, MemoryKind kind, bool first = false);
void put_importance(std::string& out, std::uint8_t importance, bool first = false);

// The query string of GET /engine/v1/memory/items.
struct ItemsQuery {
  std::optional<std::string> project;
  std::optional<std::string> scope;
  std::optional<std::string> type;
  std::optional<std::string> q;
  bool include_old = false;
  bool operator==(const ItemsQuery&) const = default;
};

// Reads the raw query (without "?"), form-urlencoded. The error is the text
// that follows "Failed to deserialize query string: ".
Result<ItemsQuery, std::string> read_items_query(std::string_view query);

}  // namespace tessivar::records
