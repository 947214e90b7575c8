// memory/markdown: each project's memory file, <project>/.tessivar/memory.md,
// which mirrors the project's items for the user and any tool that reads
// the folder. Owns the file's layout, its parser, and the read-back that
// merges hand edits into the items (the hash in project_files tells an
// unchanged file apart without parsing it).
#pragma once

#include "memory/memory.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::memory::markdown {

// The file of a project key. Only a key that starts with a single "/" names
// a folder here; drive ("c:/...") and network ("//...") keys get no file.
std::optional<std::filesystem::path> file_path_for(std::string_view project);

// The file as the engine writes it: header, introduction, then the rules,
// recipes and history sections, each item on one line with its marker.
// Items of kind user are left out.
std::string render(const std::vector<MemoryItem>& items);

struct Entry {
  std::string text;
  std::optional<std::string> id;
  MemoryKind kind = MemoryKind::Project;
  bool operator==(const Entry&) const = default;
};

struct Parsed {
  std::vector<Entry> entries;
  bool header_seen = false;
};

// The item lines of a file as the user left it, each with the kind of the
// heading above it.
Parsed parse(std::string_view text);

// Merges the file's hand edits into the project's items when the file
// reads and differs from what the engine last wrote; true when it did (and
// the file is due for a rewrite). The caller holds the store's lock from
// before this read to after its own change and rewrite: a file read
// outside that hold may be one another writer has since replaced, and the
// lines the stale copy lacks would read as deletions.
MemoryResult<bool> read_back(sql::Connection& db, std::string_view project);

// read_back, then write_project_file when it merged: the file back in its
// normal form with markers on new lines. The first form runs under the
// caller's hold of the lock, the second takes it itself.
Status<MemoryError> sync_project_file(sql::Connection& db, std::string_view project);
Status<MemoryError> sync_project_file(MemoryStore& store, std::string_view project);

}  // namespace tessivar::memory::markdown
