// library/operations: what callers do with single items: find one by id,
// read its preview, locate its own file, filter the listing, register a file
// or folder, and delete an item with its files. All of them work on the full
// listing; registering and deleting also change the index. Lookups block:
// routes call them on the blocking pool.
#pragma once

#include "base/result.hpp"
#include "library/listing.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::library {

// The first item of the listing with exactly this id.
std::optional<LibraryItem> find_item(Library& library, std::string_view id);

struct ItemBytes {
  std::string bytes;
  std::string mime;
};
// The item's preview: a file read whole, or the bytes an inline one holds.
// Nothing for a file that lies among the engine's secrets (the client
// records, the credential file's folder).
std::optional<ItemBytes> read_item_file(Library& library, std::string_view id);

struct ItemFile {
  std::filesystem::path path;
  std::string mime;  // "application/octet-stream" when the item names none
};
// The item's own file when it is a regular file (links followed) that does
// not lie among the engine's secrets.
std::optional<ItemFile> item_file(Library& library, std::string_view id);

// The listing's items of the kind and app given, whose title or meta
// "prompt" holds the search text (trimmed, Unicode lower-cased), in order.
Items search_items(Library& library, std::optional<ItemKind> kind, const std::optional<std::string>& app,
                   const std::optional<std::string>& text);

// Registers an absolute path (a file or a folder) under a new id; a path
// registered before loses its old entry. Errors are texts for the user.
Result<LibraryItem, std::string> register_file(Library& library, std::string_view title, std::string_view path,
                                               std::string_view source_app, std::optional<std::string> preview_path,
                                               nlohmann::json meta);

// Removes the item's files by its kind (a "file:" item only its
// registration) and its links. Removals never follow a symbolic link. The
// error is "This item is not in the library." or the OS text of the last,
// decisive removal.
Status<std::string> delete_item(Library& library, std::string_view id);

}  // namespace tessivar::library
