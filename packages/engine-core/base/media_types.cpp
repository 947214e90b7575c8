/*
 * Answers extension and type lookups from one constant table and tells four image formats by their
 * leading bytes. Both lookups scan from the top, skip rows outside the asked sets and return the
 * first match, so the order of the rows is part of the result. The views they return point at
 * string literals and stay valid for the whole run. The image test does not use the table.
 */
#include "base/media_types.hpp"

#include "base/ascii.hpp"

#include <array>

namespace tessivar::media_types {

namespace {

constexpr unsigned kViewerAndLibrary = kViewer | kLibrary;

// The brand rows first, in their lookup order.
constexpr std::array<MediaType, 31> kTypes{{
    {"png", "image/png", kViewerAndLibrary | kBrand},
    {"jpg", "image/jpeg", kViewerAndLibrary | kBrand},
    {"webp", "image/webp", kViewerAndLibrary | kBrand},
    {"gif", "image/gif", kViewerAndLibrary | kBrand},
    {"avif", "image/avif", kViewer | kBrand},
    {"svg", "image/svg+xml", kViewerAndLibrary | kBrand},
    {"jpeg", "image/jpeg", kViewerAndLibrary},
    {"bmp", "image/bmp", kViewer},
    {"ico", "image/x-icon", kViewer},
    {"txt", "text/plain", kViewerAndLibrary},
    {"md", "text/plain", kViewerAndLibrary},
    {"markdown", "text/plain", kViewer},
    {"log", "text/plain", kViewer},
    {"tsv", "text/plain", kViewer},
    {"csv", "text/csv", kViewer},
    {"htm", "text/html", kViewer},
    {"html", "text/html", kViewer},
    {"json", "application/json", kViewerAndLibrary},
    {"pdf", "application/pdf", kViewerAndLibrary},
    {"mp4", "video/mp4", kLibrary},
    {"webm", "video/webm", kLibrary},
    {"glb", "model/gltf-binary", kLibrary},
    {"ogg", "audio/ogg"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"wasm", "application/wasm"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
}};

// kAnySet needs its own case: a row without set bits, such as "css", would fail the mask test even
// against all ones.
bool in_sets(const MediaType& row, unsigned sets) { return sets == kAnySet || (row.sets & sets) != 0; }

// The size test comes first because substr throws when `at` lies past the end.
bool marked_at(std::string_view bytes, std::size_t at, std::string_view mark) {
  return bytes.size() >= at + mark.size() && bytes.substr(at, mark.size()) == mark;
}

}  // namespace

std::span<const MediaType> table() { return kTypes; }

std::optional<std::string_view> type_of(std::string_view extension, unsigned sets) {
  for (const MediaType& row : kTypes) {
    if (in_sets(row, sets) && ascii::iequals(row.extension, extension)) return row.type;
  }
  return std::nullopt;
}

// Where several rows share a type the upper one wins: "image/jpeg" gives "jpg", not "jpeg", and
// "text/plain" gives "txt".
std::optional<std::string_view> extension_of(std::string_view type, unsigned sets) {
  for (const MediaType& row : kTypes) {
    if (in_sets(row, sets) && row.type == type) return row.extension;
  }
  return std::nullopt;
}

std::optional<std::string_view> sniff_image(std::string_view head) {
  if (marked_at(head, 0, "\x89PNG")) return "image/png";
  if (marked_at(head, 0, "\xFF\xD8")) return "image/jpeg";
  if (marked_at(head, 0, "GIF8")) return "image/gif";
  // Other formats start with RIFF as well, so the second mark decides. Bytes 4 to 7 hold a length
  // and are not compared, which means at least 12 bytes are needed.
  if (marked_at(head, 0, "RIFF") && marked_at(head, 8, "WEBP")) return "image/webp";
  return std::nullopt;
}

}  // namespace tessivar::media_types
