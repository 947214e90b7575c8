// library/values: the pure helpers that turn files and records into library
// items: MIME types by extension, data URLs, inline SVG previews, shortened
// titles and date-time texts as Unix milliseconds. No disk, no lock.
#pragma once

#include "library/item.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::library {

// The last component of a path, skipping "." and trailing separators;
// nothing for a root, an empty path or "..".
std::optional<std::string> last_component(std::string_view path);

// The text after the last dot of a name whose dot is not its first
// character; nothing without such a dot or when that text is not UTF-8.
std::optional<std::string_view> extension_of(std::string_view name);

std::optional<std::string> mime_for_path(std::string_view path);

struct DataUrl {
  std::string bytes;
  std::string mime;
  bool operator==(const DataUrl&) const = default;
};
std::optional<DataUrl> parse_data_url(std::string_view text);

InlinePreview inline_svg(std::string_view svg);

// The object's member `key`; nullptr when it has none or is no object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The same when it is a text.
const std::string* text_member(const nlohmann::json& object, std::string_view key);

// The member "svg" of an object; nothing when it has none or is no object.
const nlohmann::json* find_svg_key(const nlohmann::json& object);

// Trimmed; past `max` characters cut, trimmed at the end and followed by "…".
std::string clip_text(std::string_view text, std::size_t max);

// A date and a time of day as in RFC 3339 ("T" or a space between, optional
// fraction and zone) as Unix ms; nothing when malformed or before 1970.
std::optional<std::uint64_t> parse_timestamp(std::string_view text);

// The decimal integer, with an optional sign, that fills the bytes
// [start, end) of `text`; nothing for anything else.
std::optional<std::int64_t> parse_number_at(std::string_view text, std::size_t start, std::size_t end);

}  // namespace tessivar::library
