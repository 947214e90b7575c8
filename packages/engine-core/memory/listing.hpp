// memory/listing: what the memory holds, for the pages that show it. Owns
// the project list (projects with current items, newest change first) and
// the item listing with its filters; both only read, apart from the
// read-back of a named project's file.
#pragma once

#include "memory/memory.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tessivar::records {
struct ItemsQuery;
}

namespace tessivar::memory {

// The listing returns at most this many items.
inline constexpr int kListedItems = 500;

struct ProjectSummary {
  std::string project;
  std::int64_t items = 0;       // current items
  std::int64_t updated_at = 0;  // the newest change among them
  bool operator==(const ProjectSummary&) const = default;
};

// Every project with at least one current item, the latest change first.
// Reads no file. Takes the lock itself.
MemoryResult<std::vector<ProjectSummary>> list_projects(MemoryStore& store);

// The newest-changed items that pass the query's filters. A named project
// must be an absolute folder path; its file is read back first, and only
// then is the type read.
MemoryResult<std::vector<MemoryItem>> list_items(MemoryStore& store, const records::ItemsQuery& query);

// The replies, built as values (keys in alphabetical order) and written
// compact: {"projects":[...]} and {"items":[...]}.
std::string write_projects(const std::vector<ProjectSummary>& projects);
std::string write_items(const std::vector<MemoryItem>& items);

// ---- JSON shape -------------------------------------------------------------------

constexpr auto json_shape(const ProjectSummary*) {
  using T = ProjectSummary;
  return json::record<T>("ProjectSummary", json::field("project", &T::project), json::field("items", &T::items),
                         json::field("updatedAt", &T::updated_at));
}

}  // namespace tessivar::memory

TESSIVAR_JSON_DECLARE(tessivar::memory::ProjectSummary);
