#include "library/listing.hpp"

#include "library/values.hpp"

#include <algorithm>

namespace tessivar::library {
namespace {

// A registered path that cannot be examined (the file was removed) is left
// out; its entry stays in the index and comes back with the file.
void add_registered(const Registered& entry, Items& items) {
  const std::string& path = entry.path;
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
    const std::string& preview = *entry.preview_path;
    item.preview = FilePreview{mime_for_path(preview).value_or("image/png"), preview};
  } else if (item.mime && item.mime->starts_with("image/")) {
    item.preview = FilePreview{*item.mime, path};
  }
  item.has_preview = !std::holds_alternative<std::monostate>(item.preview);
  item.meta = entry.meta;
  items.push_back(std::move(item));
}

// Newest first; equal times keep the order of their sources. The items are
// moved once, by index, rather than shuffled about by the sort.
Items sorted(Items items) {
  std::vector<std::uint32_t> order(items.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return items[a].created_at > items[b].created_at; });
  Items out;
  out.reserve(items.size());
  for (std::uint32_t i : order) out.push_back(std::move(items[i]));
  return out;
}

}  // namespace

Items list_items(Library& library) { return *shared_listing(library); }

Library::Listing shared_listing(Library& library) {
  auto cached = library.cached_listing();
  if (cached.items) return cached.items;

  const std::string& root = library.root().native();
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
  auto listing = std::make_shared<const Items>(sorted(std::move(items)));

  library.before_store();
  library.store_listing(cached.generation, listing);
  return listing;
}

}  // namespace tessivar::library
