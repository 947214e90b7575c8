// library/item: what one entry of the shared library is. Owns the item and
// its preview, the kind names and the form of item ids ("<kind>:<key>"),
// which name their kind whether or not such an item exists.
#pragma once

#include "records/library.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessivar::library {

using records::IndexFile;
using records::ItemKind;
using records::Link;
using records::Registered;

// A picture on disk, such as the PNG beside a creation record. Paths in
// items are native bytes: a listing copies thousands of them, and a
// std::filesystem::path keeps a parsed copy of every component besides.
struct FilePreview {
  std::string mime;
  std::string path;
  bool operator==(const FilePreview&) const = default;
};

// A picture held in a record, such as a brand kit's SVG logo.
struct InlinePreview {
  std::string bytes;
  std::string mime;
  bool operator==(const InlinePreview&) const = default;
};

// std::monostate: the item has no picture.
using ItemPreview = std::variant<std::monostate, FilePreview, InlinePreview>;

struct LibraryItem {
  std::string id;
  ItemKind kind = ItemKind::File;
  std::string title;
  std::string source_app;
  std::uint64_t created_at = 0;  // Unix ms
  std::string path;              // valid UTF-8, every broken sequence U+FFFD
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  bool has_preview = false;
  nlohmann::json meta;
  std::vector<Link> links;
  ItemPreview preview;
  // `path` as the file system names it: the text above may have lost bytes
  // that were not UTF-8, and disk work must reach the file all the same.
  std::string disk_path;
  bool operator==(const LibraryItem&) const = default;
};

inline constexpr std::array<std::string_view, 9> kKindNames = {"image",  "video", "brand",  "app",  "file",
                                                               "design", "model", "motion", "voice"};

inline std::string_view kind_name(ItemKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// 1 to 80 bytes of ASCII letters, digits, "-" and "_": the keys of item ids.
bool is_source_id(std::string_view text);

// The kind an id names by its form alone: a kind name, a colon, a key.
std::optional<ItemKind> kind_of_id(std::string_view id);

}  // namespace tessivar::library
