// library/scans: the sources of the listing that are found on disk under
// the home root: created images and videos, brand kits, Tinduro apps and the
// creation collections, and the rules all these scans share (record files,
// source ids, regular files, creation times, meta lists). Nothing here
// reports a failure: what cannot be read only leaves its entry out.
#pragma once

#include "library/item.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::library {

using Items = std::vector<LibraryItem>;

// ---- shared rules --------------------------------------------------------------

// What the file system says of a path, links followed.
struct FileFacts {
  bool folder = false;
  bool regular = false;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;  // whole Unix ms, 0 before 1970
};
std::optional<FileFacts> examine(const std::string& path);
// `name` in the open folder `folder_fd`: the kernel walks one component
// instead of the whole path, which a scan pays for every media file.
std::optional<FileFacts> examine_at(int folder_fd, const std::string& name);

// Regular and its size, or nothing.
std::optional<std::uint64_t> regular_file_size(const std::string& path);
std::optional<std::uint64_t> regular_file_size_at(int folder_fd, const std::string& name);

// Calls f(path, name, folder_fd) for each entry of `folder` in the file
// system's order, with the folder open as folder_fd; a missing or
// unreadable folder has none. Paths are native bytes.
void for_each_entry(const std::string& folder, const std::function<void(const std::string&, std::string_view, int)>& f);

// The folder's entries that are folders, links followed, in listing order.
std::vector<std::string> list_subfolders(const std::string& folder);

// The path with its last extension replaced by `ext` (added when it has
// none); an empty `ext` removes it. Media lie beside their records so.
std::string with_extension(std::string_view path, std::string_view ext);

// A name whose extension is exactly "json".
bool is_record_file(std::string_view name);

// The record's "id" when it is a text that is a source id.
std::optional<std::string> source_id(const nlohmann::json& record);

// A record file read, with its source id; nothing when either is missing.
struct Record {
  nlohmann::json value;
  std::string id;
};
std::optional<Record> read_record(const std::string& file);

// The record's "createdAt" time stamp text, else the file's last write.
std::uint64_t created_at(const nlohmann::json& record, const std::string& file);

// An object with every key of `keys`: the record's value, or null. The
// values are moved out of the record, which the scans read for nothing else
// afterwards.
nlohmann::json meta_list(nlohmann::json& record, std::initializer_list<std::string_view> keys);

// ---- the sources, in listing order ---------------------------------------------

void scan_images(const std::string& root, Items& items);
void scan_videos(const std::string& root, Items& items);
void scan_brands(const std::string& root, Items& items);
void scan_apps(const std::string& root, Items& items);
// pallex/<collection>: "designs", "motion", "voices" or "models".
void scan_creations(const std::string& root, Items& items, std::string_view collection, ItemKind kind);

}  // namespace tessivar::library
