// The created media: images and videos in day folders, and the records of
// the creation collections with the media files beside them.
#include "library/scans.hpp"

#include "base/utf8.hpp"
#include "library/store.hpp"
#include "library/values.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tessivar::library {
namespace {

// The message when it is a text that is not empty, else the prompt when it
// is a text (an empty one too), else the fallback; then clipped.
std::string media_title(const nlohmann::json& record, std::string_view fallback) {
  const std::string* message = text_member(record, "message");
  if (message && !message->empty()) return clip_text(*message, 90);
  if (const std::string* prompt = text_member(record, "prompt")) return clip_text(*prompt, 90);
  return clip_text(fallback, 90);
}

// What an image and a video share: the id, the title by the message rule,
// the creation time of the media file, and the paths.
LibraryItem media_item(ItemKind kind, const Record& record, const std::string& file, std::string_view fallback) {
  // Call this before meta_list on the same record: the title may come from "prompt", which
  // meta_list moves out. The caller still sets mime, size, preview and meta.
  LibraryItem item;
  item.id = std::string(kind_name(kind)) + ":" + record.id;
  item.kind = kind;
  item.title = media_title(record.value, fallback);
  item.source_app = "pallex";
  item.created_at = created_at(record.value, file);
  // The native bytes in disk_path open the file. The path member is the same name forced into
  // valid UTF-8, so for a name with broken bytes the two differ.
  item.path = utf8::make_valid(file);
  item.disk_path = file;
  return item;
}

// Walks the record files of each subfolder of `folder`: f(path, name,
// folder_fd) as for_each_entry gives them.
template <class F>
void each_day_record(const std::string& folder, F&& f) {
  // Exactly one level is searched: images/day1/a.json is found, while images/a.json and
  // images/day1/more/a.json are not.
  for (const std::string& day : list_subfolders(folder)) {
    for_each_entry(day, [&](const std::string& path, std::string_view name, int folder_fd) {
      if (is_record_file(name)) f(path, name, folder_fd);
    });
  }
}

// Made from another picture: a parent named, or pictures referred to.
bool is_edit(const nlohmann::json& record) {
  // An empty "parentId" text counts as well, since only its being a text is tested. An empty
  // "refs" array does not.
  if (text_member(record, "parentId")) return true;
  const nlohmann::json* refs = member(record, "refs");
  return refs && refs->is_array() && !refs->empty();
}

// One row for each creation collection. media_ext has no dot because with_extension adds it, and
// media_mime is read only when a file with that extension was found.
struct Collection {
  std::string_view folder;
  ItemKind kind;
  std::string_view media_ext;  // empty: no main media
  std::string_view media_mime;
  std::string_view fallback_title;
};
// A collection without a row here is not listed at all. The extension of a new row also belongs in
// the list that remove_item_files in operations.cpp goes through, or deleting an item leaves its
// media file on disk.
constexpr std::array<Collection, 4> kCollections{{
    {"designs", ItemKind::Design, "", "", "Design"},
    {"motion", ItemKind::Motion, "mp4", "video/mp4", "Motion video"},
    {"voices", ItemKind::Voice, "mp3", "audio/mpeg", "Voice-over"},
    {"models", ItemKind::Model, "glb", "model/gltf-binary", "3D model"},
}};

}  // namespace

// An image needs both its .png and a readable record with a source id; when either is missing, no
// item is added. The picture is its own preview.
void scan_images(const std::string& root, Items& items) {
  each_day_record(root + "/images", [&](const std::string& record_file, std::string_view name, int folder_fd) {
    auto facts = examine_at(folder_fd, with_extension(name, "png"));
    if (!facts || !facts->regular) return;  // the record is not even read
    std::string image = with_extension(record_file, "png");
    auto read = read_record(record_file);
    if (!read) return;
    // Not const, because meta_list moves values out of it further down.
    nlohmann::json& record = read->value;

    LibraryItem item = media_item(ItemKind::Image, *read, image, "Image");
    // Just this one other app name is taken over; any other "app" value leaves the item with the
    // "pallex" that media_item set.
    const std::string* app = text_member(record, "app");
    if (app && *app == "darovo") item.source_app = "darovo";
    item.mime = "image/png";
    item.size = facts->size;
    item.preview = FilePreview{"image/png", image};
    item.has_preview = true;
    // Worked out before meta_list runs, which moves "parentId" out of the record and would make an
    // edit look like an original.
    bool edit = is_edit(record);
    const nlohmann::json* imported = member(record, "imported");
    // Just a JSON true counts; the text "true" or the number 1 gives false.
    bool was_imported = imported && imported->is_boolean() && imported->get<bool>();
    item.meta = meta_list(record, {"prompt", "width", "height", "model", "parentId"});
    // These two are set after meta_list because its result replaces the whole meta object.
    item.meta["edit"] = edit;
    item.meta["imported"] = was_imported;
    items.push_back(std::move(item));
  });
}

void scan_videos(const std::string& root, Items& items) {
  each_day_record(root + "/videos", [&](const std::string& record_file, std::string_view name, int folder_fd) {
    std::string video;
    std::string_view mime;
    std::optional<std::uint64_t> size;
    // The order decides: with both a.webm and a.mp4 beside a.json, the .webm is the item's file.
    // Each round overwrites the path and type, so after a hit they belong to the file whose size
    // was found.
    for (auto [ext, type] : {std::pair{"webm", "video/webm"}, std::pair{"mp4", "video/mp4"}}) {
      video = with_extension(record_file, ext);
      mime = type;
      if ((size = regular_file_size_at(folder_fd, with_extension(name, ext)))) break;
    }
    // Neither file exists, so the record is skipped unread. The path still names the .mp4 here and
    // must not be used.
    if (!size) return;
    auto read = read_record(record_file);
    if (!read) return;
    nlohmann::json& record = read->value;

    LibraryItem item = media_item(ItemKind::Video, *read, video, "Video");
    item.mime = std::string(mime);
    item.size = *size;
    std::string poster = with_extension(record_file, "png");
    // The poster is optional: without it the video is still listed, just with no preview.
    if (regular_file_size_at(folder_fd, with_extension(name, "png"))) {
      item.preview = FilePreview{"image/png", poster};
      item.has_preview = true;
    }
    item.meta = meta_list(record, {"prompt", "width", "height", "model", "frames", "fps", "audio", "sourceImageId"});
    items.push_back(std::move(item));
  });
}

void scan_creations(const std::string& root, Items& items, std::string_view collection, ItemKind kind) {
  const Collection* table = nullptr;
  for (const Collection& c : kCollections) {
    if (c.folder == collection && c.kind == kind) table = &c;
  }
  // Folder and kind must match in the same row, so "designs" asked for with ItemKind::Voice adds
  // nothing.
  if (table == nullptr) return;

  std::string folder = root + "/pallex/";
  folder += collection;
  for_each_entry(folder, [&](const std::string& record_file, std::string_view name, int folder_fd) {
    if (!is_record_file(name)) return;
    auto read = read_record(record_file);
    if (!read) return;
    nlohmann::json& record = read->value;

    std::string png = with_extension(record_file, "png");
    std::optional<std::uint64_t> png_size = regular_file_size_at(folder_fd, with_extension(name, "png"));
    std::string content = record_file;
    std::string_view mime = "application/json";
    std::optional<std::uint64_t> size;
    // Without this test an empty extension would make with_extension strip ".json" and look for a
    // file named just "a".
    if (!table->media_ext.empty()) {
      std::string media = with_extension(record_file, table->media_ext);
      if ((size = regular_file_size_at(folder_fd, with_extension(name, table->media_ext)))) {
        content = media;
        mime = table->media_mime;
      }
    }
    // A model without its .glb is its record; the others fall back to the
    // picture first.
    if (!size && kind != ItemKind::Model && png_size) {
      content = png;
      mime = "image/png";
      size = png_size;
    }
    // The record itself is the content. Its size is 0 if the file has vanished since it was read.
    if (!size) {
      auto facts = examine(record_file);
      size = facts ? facts->size : 0;
    }

    LibraryItem item;
    item.id = std::string(kind_name(kind)) + ":" + read->id;
    item.kind = kind;
    const std::string* title = text_member(record, "title");
    // A title of nothing but white space gets the row's fallback; any other title is used as
    // written, without trimming.
    bool titled = title && !utf8::trim_space(*title).empty();
    item.title = clip_text(titled ? std::string_view(*title) : table->fallback_title, 90);
    item.source_app = "pallex";
    item.created_at = created_at(record, record_file);
    item.path = utf8::make_valid(content);
    item.disk_path = content;
    item.mime = std::string(mime);
    item.size = *size;
    if (png_size) {
      item.preview = FilePreview{"image/png", png};
      item.has_preview = true;
    }
    // "text" is kept out of the key list below because meta_list would copy it over in full. It is
    // added clipped afterwards, or as null when the record has no such text.
    const std::string* text = text_member(record, "text");
    nlohmann::json clipped = text ? nlohmann::json(clip_text(*text, 160)) : nlohmann::json();
    item.meta = meta_list(
        record, {"updatedAt", "placementId", "brandId", "width", "height", "duration", "aspect", "peaks", "voiceName"});
    item.meta["text"] = std::move(clipped);
    items.push_back(std::move(item));
  });
}

}  // namespace tessivar::library
