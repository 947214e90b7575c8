/*
 * Finds, reads, filters, registers and deletes single library items by working on the cached
 * listing. Lookups copy the item out of the shared list, and the two that hand out file contents
 * or a path first compare the link-free path with the secrets folders. Registering and deleting
 * change the index through change_index and then invalidate the listing, so the next lookup scans
 * again. Deletion takes the files first and the links after, and stops at a failed decisive
 * removal.
 */
#include "library/operations.hpp"

#include "base/clock.hpp"
#include "base/os_error.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "crypto/uuid.hpp"
#include "library/values.hpp"
#include "paths/compare.hpp"
#include "paths/paths.hpp"
#include "platform/credential_store.hpp"
#include "platform/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tessivar::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotFound = "The file does not exist.";
constexpr std::string_view kNotAdded = "The file could not be added.";
constexpr std::string_view kNotInLibrary = "This item is not in the library.";

// The client records and the credential file hold secrets; the media route
// of a later change serves items without the client secret, so no item may
// ever lead there, whatever links its path goes through.
bool among_secrets(const fs::path& resolved) {
  std::error_code ec;
  for (const fs::path& folder : {paths::clients_dir(), platform::credential_file().parent_path()}) {
    // weakly_canonical also resolves a folder that does not exist yet, as far as its parts exist.
    // Both sides must be free of links, or a linked home folder would hide a match.
    fs::path real = fs::weakly_canonical(folder, ec);
    if (ec) real = folder;
    if (paths::lies_under(resolved, real)) return true;
  }
  return false;
}

// Needs an existing path: a missing file or a loop of links gives nothing, which callers treat as
// a refusal.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// Repeated prefixes all go: "app:app:notes" becomes "notes". The prefix must not be empty, since
// every text starts with an empty one and the loop would never end.
std::string_view strip_prefixes(std::string_view id, std::string_view prefix) {
  while (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  return id;
}

// A file, never a folder; a link is removed as the link. 0 or the errno.
int remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// A folder with everything in it; a link to one is removed as the link, and
// links inside are removed, never followed. A regular file is no folder.
int remove_folder(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) return ec.value();
  if (!fs::is_directory(status) && !fs::is_symlink(status)) return ENOTDIR;
  fs::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

// The removals of a kind's row; only the last one's failure counts.
int remove_item_files(Library& library, const LibraryItem& item) {
  // What with_extension derives below starts from disk_path, which may be the media file, the
  // picture or the record, depending on what the scan found.
  const std::string& p = item.disk_path;
  switch (item.kind) {
    // The record's removal is not counted, but the picture's result is returned.
    case ItemKind::Image: remove_file(with_extension(p, "json")); return remove_file(p);
    case ItemKind::Video:
      remove_file(with_extension(p, "json"));
      remove_file(with_extension(p, "png"));
      return remove_file(p);
    case ItemKind::Brand: remove_folder(with_extension(p, "")); return remove_file(p);
    case ItemKind::App: {
      // The app's data files are named by its id, not by its folder, and lie outside that folder.
      // They may be absent, so their results are ignored.
      std::string name(strip_prefixes(item.id, "app:"));
      std::string data = (library.root() / "tinduro" / "data").native() + "/";
      remove_file(data + name + ".json");
      remove_file(data + name + ".chat.json");
      return remove_folder(p);
    }
    case ItemKind::File: {
      std::string_view entry_id = strip_prefixes(item.id, "file:");
      // The user's own file stays on disk; just the entry with this id leaves the index.
      library.change_index([&](IndexFile& index) {
        std::erase_if(index.registered, [&](const Registered& r) { return r.id == entry_id; });
        return true;
      });
      return 0;
    }
    case ItemKind::Design:
    case ItemKind::Model:
    case ItemKind::Motion:
    case ItemKind::Voice:
      // For voices/a.mp3 this tries a.png, a.glb and so on, then the folder a, and last a.json.
      // Most of these do not exist for a given item, so their errors mean nothing. The record
      // decides, because scan_creations lists an item for as long as its record is there.
      for (std::string_view ext : {"png", "glb", "mp4", "music", "voice", "mp3"}) remove_file(with_extension(p, ext));
      remove_folder(with_extension(p, ""));
      return remove_file(with_extension(p, "json"));
  }
  return 0;
}

// The needle must already be lower-cased; just the haystack is converted here.
bool holds_text(const std::string& haystack, const std::string& needle) {
  return unicode::lower(haystack).find(needle) != std::string::npos;
}

bool matches(const LibraryItem& item, const std::string& needle) {
  if (holds_text(item.title, needle)) return true;
  const std::string* prompt = text_member(item.meta, "prompt");
  return prompt && holds_text(*prompt, needle);
}

}  // namespace

std::optional<LibraryItem> find_item(Library& library, std::string_view id) {
  // Holding the shared pointer keeps the list alive while another thread drops it from the cache.
  // The result is a copy and outlives both.
  auto items = shared_listing(library);
  auto it = std::find_if(items->begin(), items->end(), [&](const LibraryItem& item) { return item.id == id; });
  if (it == items->end()) return std::nullopt;
  return *it;
}

std::optional<ItemBytes> read_item_file(Library& library, std::string_view id) {
  auto item = find_item(library, id);
  if (!item) return std::nullopt;
  if (auto* inline_preview = std::get_if<InlinePreview>(&item->preview)) {
    return ItemBytes{inline_preview->bytes, inline_preview->mime};
  }
  auto* file = std::get_if<FilePreview>(&item->preview);
  // The item has neither kind of preview.
  if (file == nullptr) return std::nullopt;
  // Opened without blocking, so a FIFO never holds a pool thread; where the
  // descriptor really points is checked, not the name.
  auto read = platform::read_regular(file->path, SIZE_MAX, platform::LastLink::Follow);
  if (!read || among_secrets(read->real_path)) return std::nullopt;
  return ItemBytes{std::move(read->bytes), file->mime};
}

std::optional<ItemFile> item_file(Library& library, std::string_view id) {
  auto item = find_item(library, id);
  if (!item) return std::nullopt;
  auto facts = examine(item->disk_path);
  // Folders have no file to serve, so a registered folder ends here.
  if (!facts || !facts->regular) return std::nullopt;
  auto real = resolved(item->disk_path);
  if (!real || among_secrets(*real)) return std::nullopt;
  return ItemFile{item->disk_path, item->mime.value_or("application/octet-stream")};
}

Items search_items(Library& library, std::optional<ItemKind> kind, const std::optional<std::string>& app,
                   const std::optional<std::string>& text) {
  // A missing text and one of nothing but white space both give an empty needle, which turns the
  // text filter off.
  std::string needle = text ? unicode::lower(utf8::trim_space(*text)) : std::string();
  Items kept;
  for (const LibraryItem& item : *shared_listing(library)) {
    if (kind && item.kind != *kind) continue;
    if (app && item.source_app != *app) continue;
    if (!needle.empty() && !matches(item, needle)) continue;
    kept.push_back(item);
  }
  return kept;
}

Result<LibraryItem, std::string> register_file(Library& library, std::string_view title, std::string_view path,
                                               std::string_view source_app, std::optional<std::string> preview_path,
                                               nlohmann::json meta) {
  if (!path.starts_with('/')) return Err(std::string(kNotFound));
  std::string file(path);
  // This test comes before the next so that a missing file and a refused one get different
  // messages. Folders pass both.
  if (!examine(file)) return Err(std::string(kNotFound));
  auto real = resolved(file);
  if (!real || among_secrets(*real)) return Err(std::string(kNotAdded));

  std::string name;
  // A blank title is replaced by the last part of the path. A name that is not valid UTF-8 cannot
  // be shown as text and becomes "File".
  if (!utf8::trim_space(title).empty()) {
    name = title;
  } else {
    auto last = last_component(file);
    name = last && utf8::is_valid(*last) ? *last : "File";
  }

  Registered entry{
      .id = crypto::uuid_v4(),
      .title = clip_text(name, 120),
      .path = std::string(path),
      .source_app = std::string(source_app),
      .created_at = clock::unix_ms(),
      .preview_path = std::move(preview_path),
      .meta = std::move(meta),
  };
  // Taken now, because the entry is moved into the index below.
  std::string id = "file:" + entry.id;
  library.change_index([&](IndexFile& index) {
    // The old entry must go before the new one is added, as both have the same path. Paths are
    // compared as given, so "/a/b" and "/a/./b" stay two entries.
    std::erase_if(index.registered, [&](const Registered& r) { return r.path == entry.path; });
    index.registered.push_back(std::move(entry));
    return true;
  });
  // Without this the lookup below could get a listing up to 3 seconds old that lacks the new
  // entry.
  library.invalidate();

  auto item = find_item(library, id);
  if (!item) return Err(std::string(kNotAdded));  // the entry stays registered
  return std::move(*item);
}

Status<std::string> delete_item(Library& library, std::string_view id) {
  auto item = find_item(library, id);
  if (!item) return Err(std::string(kNotInLibrary));
  // On failure the links and the cached listing are left as they were.
  if (int err = remove_item_files(library, *item); err != 0) return Err(os_error::text(err));
  // The lambda answers whether there were links to erase.
  library.change_index([&](IndexFile& index) { return index.links.erase(item->id) > 0; });
  library.invalidate();
  return Ok{};
}

}  // namespace tessivar::library
