// media_types: the one table of file extensions and the media types they
// name, and the one reading of an image's type from its first bytes. A
// caller that serves or accepts only some types asks for its set; none
// keeps a table of its own.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tessivar::media_types {

// The sets a row belongs to, so each caller keeps exactly the types it
// answers with (and keeps refusing the rest). Every row serves the hub's
// own page.
enum Set : unsigned {
  kViewer = 1u << 0,   // the chat's file viewer: texts, documents, pictures
  kLibrary = 1u << 1,  // the library's files: no audio, no web sources
  kBrand = 1u << 2,    // a brand kit's image assets, in table order
};
inline constexpr unsigned kAnySet = ~0u;

struct MediaType {
  std::string_view extension;  // lower case, no dot
  std::string_view type;       // without parameters
  unsigned sets = 0;           // Set bits; 0: the page's assets only
};

std::span<const MediaType> table();

// The type of an extension (no dot, ASCII case ignored) among the rows of
// any of `sets`; nothing for one no such row names.
std::optional<std::string_view> type_of(std::string_view extension, unsigned sets = kAnySet);

// The extension of the first row of any of `sets` that names `type`
// exactly; nothing when none does.
std::optional<std::string_view> extension_of(std::string_view type, unsigned sets = kAnySet);

// The whole PNG signature, which a reader of the chunks checks before the
// first one.
inline constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The image type the leading bytes mark: PNG by "\x89PNG", JPEG by FF D8,
// GIF by "GIF8", WebP by "RIFF" and "WEBP" at 8; nothing for any other.
std::optional<std::string_view> sniff_image(std::string_view head);

}  // namespace tessivar::media_types
