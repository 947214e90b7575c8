#include "library/listing.hpp"

#include "library/values.hpp"

#include <algorithm>

namespace tessivar::library {
namespace {

namespace fs = std::filesystem;

// A registered path that cannot be examined (the file was removed) is left
// out; its entry stays in the index and comes back with the file.
void add_registered(const Registered& entry, Items& items) {
  fs::path path(entry.path);
  auto facts = examine(path);
  if (!facts) return;
  LibraryItem item;
  item.id = "file:" + entry.id;
  item.kind = ItemKind::File;
  item.title = entry.title;
  item.source_app = entry.source_app;
  item.created_at = entry.created_at;
  item.path = entry.path;
  item.disk_path = path;
  item.mime = mime_for_path(path);
  item.size = facts->size;
  if (entry.preview_path && regular_file_size(*entry.preview_path)) {
    fs::path preview(*entry.preview_path);
    item.preview = FilePreview{mime_for_path(preview).value_or("image/png"), preview};
  } else if (item.mime && item.mime->starts_with("image/")) {
    item.preview = FilePreview{*item.mime, path};
  }
  item.has_preview = !std::holds_alternative<std::monostate>(item.preview);
  item.meta = entry.meta;
  items.push_back(std::move(item));
}

}  // namespace

Items list_items(Library& library) {
  auto cached = library.cached_listing();
  if (cached.items) return std::move(*cached.items);

  const fs::path& root = library.root();
  Items items;
  scan_images(root, items);
  scan_videos(root, items);
  scan_brands(root, items);
  scan_apps(root, items);
  scan_creations(root, items, "designs", ItemKind::Design);
  scan_creations(root, items, "motion", ItemKind::Motion);
  scan_creations(root, items, "voices", ItemKind::Voice);
  scan_creations(root, items, "models", ItemKind::Model);
  library.read_index([&](const IndexFile& index) {
    for (const Registered& entry : index.registered) add_registered(entry, items);
  });
  library.read_index([&](const IndexFile& index) {
    for (LibraryItem& item : items) {
      auto found = index.links.find(item.id);
      if (found != index.links.end()) item.links = found->second;
    }
  });
  std::stable_sort(items.begin(), items.end(),
                   [](const LibraryItem& a, const LibraryItem& b) { return a.created_at > b.created_at; });

  library.before_store();
  library.store_listing(cached.generation, items);
  return items;
}

}  // namespace tessivar::library
