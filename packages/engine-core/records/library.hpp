// records/library: the records of the library index. Owns a registered
// file, a link that records where an item went, the index file holding
// both, and the item kind words.
#pragma once

#include "base/result.hpp"
#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::records {

struct Registered {
  std::string id;  // 32 lower-case hex digits
  std::string title;
  std::string path;
  std::string source_app;
  std::uint64_t created_at = 0;             // Unix ms
  std::optional<std::string> preview_path;  // written as null when absent
  nlohmann::json meta;                      // the registering app's, unchanged
  bool operator==(const Registered&) const = default;
};

struct Link {
  std::string app;
  std::string label;
  std::optional<std::string> target;  // written as null when absent
  std::uint64_t at = 0;               // Unix ms
  bool operator==(const Link&) const = default;
};

// library/index.json: the registered entries in the order they were added,
// and per item id the links recorded for it, oldest first. The map keeps its
// keys in byte order, which is the UTF-8 order the file is written in.
struct IndexFile {
  std::vector<Registered> registered;
  std::map<std::string, std::vector<Link>> links;
  bool operator==(const IndexFile&) const = default;
};

enum class ItemKind { Image, Video, Brand, App, File, Design, Model, Motion, Voice };

// The exact name selects the kind; anything else gets the unknown-variant text.
Result<ItemKind, std::string> read_item_kind(std::string_view text);

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const Registered*) {
  using R = Registered;
  return json::record<R>("Registered", json::field("id", &R::id), json::field("title", &R::title),
                         json::field("path", &R::path), json::field("sourceApp", &R::source_app),
                         json::field("createdAt", &R::created_at),
                         json::field("previewPath", &R::preview_path, json::has_default),
                         json::field("meta", &R::meta, json::has_default));
}
constexpr auto json_shape(const Link*) {
  return json::record<Link>("Link", json::field("app", &Link::app), json::field("label", &Link::label),
                            json::field("target", &Link::target), json::field("at", &Link::at));
}
constexpr auto json_shape(const IndexFile*) {
  using F = IndexFile;
  return json::record<F>("IndexFile", json::field("registered", &F::registered, json::has_default),
                         json::field("links", &F::links, json::has_default));
}
constexpr auto json_shape(const ItemKind*) {
  return json::words<ItemKind>("image", "video", "brand", "app", "file", "design", "model", "motion", "voice");
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::Registered);
TESSIVAR_JSON_DECLARE(tessivar::records::Link);
TESSIVAR_JSON_DECLARE(tessivar::records::ItemKind);
TESSIVAR_JSON_DECLARE(tessivar::records::IndexFile);
