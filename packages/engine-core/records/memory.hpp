// records/memory: the JSON forms the memory shares with the rest of the
// system. Owns the memory type words, the export file and its items, the compact
// `type` and `importance` entries of the item replies, and the query of
// the item listing.
#pragma once

#include "base/result.hpp"
#include "json/instances.hpp"
#include "json/shape.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::records {

enum class MemoryKind { Project, User, Episode, Skill };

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

// The whole memory as one file; the import's file source reads it back.
struct ExportFile {
  std::string format;
  std::uint32_t version = 0;
  std::optional<std::uint64_t> exported_at;
  std::vector<ExportItem> items;
  bool operator==(const ExportFile&) const = default;
};

inline constexpr std::string_view kExportFormat = "tessivar-memory";
inline constexpr std::uint32_t kExportVersion = 1;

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

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const MemoryKind*) { return json::words<MemoryKind>("project", "user", "episode", "skill"); }
constexpr auto json_shape(const ExportItem*) {
  using E = ExportItem;
  constexpr unsigned d = json::has_default;
  return json::record<E>("ExportItem", json::field("content", &E::content), json::field("type", &E::type),
                         json::field("project", &E::project), json::field("tags", &E::tags, d),
                         json::field("importance", &E::importance, d), json::field("createdAt", &E::created_at, d),
                         json::field("updatedAt", &E::updated_at, d));
}

constexpr auto json_shape(const ExportFile*) {
  using F = ExportFile;
  return json::record<F>("ExportFile", json::field("format", &F::format), json::field("version", &F::version),
                         json::field("exportedAt", &F::exported_at, json::has_default),
                         json::field("items", &F::items));
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::MemoryKind);
TESSIVAR_JSON_DECLARE(tessivar::records::ExportItem);
TESSIVAR_JSON_DECLARE(tessivar::records::ExportFile);
