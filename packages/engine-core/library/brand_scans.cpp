// The sources that are not media files: brand kits, whose logo or favicon is
// held inline, and the apps Tinduro keeps, whose icon lies in their folder.
#include "library/scans.hpp"

#include "base/utf8.hpp"
#include "library/store.hpp"
#include "library/values.hpp"

#include <nlohmann/json.hpp>

namespace tessivar::library {
namespace {

ItemPreview data_url_preview(const std::string* text) {
  if (text == nullptr) return std::monostate{};
  auto url = parse_data_url(*text);
  if (!url) return std::monostate{};
  return InlinePreview{std::move(url->bytes), std::move(url->mime)};
}

// The SVG logo, else a logo given as a data URL, else the favicon. A logo
// that gives nothing falls through to the favicon.
ItemPreview brand_preview(const nlohmann::json& document) {
  const nlohmann::json* logo = member(document, "logo");
  if (logo && logo->is_object()) {
    const nlohmann::json* kind = member(*logo, "kind");
    ItemPreview found;
    if (kind && *kind == "svg") {
      const nlohmann::json* svg = find_svg_key(*logo);
      if (svg && svg->is_string()) found = inline_svg(svg->get_ref<const std::string&>());
    } else {
      found = data_url_preview(text_member(*logo, "dataUrl"));
    }
    if (!std::holds_alternative<std::monostate>(found)) return found;
  }
  return data_url_preview(text_member(document, "favicon"));
}

// A whole number that is not negative; fractions, exponents and texts are not.
std::optional<std::uint64_t> whole_ms(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// A text, also an empty one, else the fallback; then clipped.
std::string title_or(const std::string* text, std::string_view fallback) {
  return clip_text(text ? std::string_view(*text) : fallback, 90);
}

}  // namespace

void scan_brands(const std::string& root, Items& items) {
  for_each_entry(root + "/design-systems", [&](const std::string& file, std::string_view name, int) {
    if (!is_record_file(name)) return;
    auto read = read_record(file);
    if (!read) return;
    nlohmann::json& document = read->value;
    const std::string& id = read->id;

    LibraryItem item;
    item.id = "brand:" + id;
    item.kind = ItemKind::Brand;
    item.title = title_or(text_member(document, "name"), id);
    item.source_app = "pallex";
    auto facts = examine(file);
    item.created_at = created_at(document, file);
    item.path = utf8::make_valid(file);
    item.disk_path = file;
    item.mime = "application/json";
    item.size = facts ? facts->size : 0;
    item.preview = brand_preview(document);
    item.has_preview = !std::holds_alternative<std::monostate>(item.preview);
    item.meta = meta_list(document, {"url", "description", "colors", "updatedAt"});
    items.push_back(std::move(item));
  });
}

void scan_apps(const std::string& root, Items& items) {
  for_each_entry(root + "/tinduro/apps", [&](const std::string& folder, std::string_view name, int) {
    std::string manifest_file = folder + "/tessivar.app.json";
    auto manifest = read_json_file(manifest_file);
    if (!manifest) return;
    if (!is_source_id(name)) return;  // ASCII only, so valid UTF-8 too

    LibraryItem item;
    item.id = "app:" + std::string(name);
    item.kind = ItemKind::App;
    item.title = title_or(text_member(*manifest, "name"), name);
    item.source_app = "tinduro";
    if (auto ms = whole_ms(member(*manifest, "createdAt"))) {
      item.created_at = *ms;
    } else {
      auto facts = examine(manifest_file);
      item.created_at = facts ? facts->modified_ms : 0;
    }
    item.path = utf8::make_valid(folder);
    item.disk_path = folder;
    std::string icon = folder + "/app/icon.svg";
    if (regular_file_size(icon)) {
      item.preview = FilePreview{"image/svg+xml", icon};
      item.has_preview = true;
    }
    item.meta = meta_list(*manifest, {"description", "prompt", "version"});
    items.push_back(std::move(item));
  });
}

}  // namespace tessivar::library
