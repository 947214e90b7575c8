/*
 * Reads paths, data URLs, JSON members and date-times out of raw text, and answers input it cannot
 * use with nothing or a null pointer. A MIME type comes from the path's last component, then its
 * extension, then the media type table. A timestamp is cut into fixed fields by parse_number_at,
 * and its date becomes a day count in days_from_civil. The functions share no state and need no
 * order of calls, but the views and pointers some return point into their argument, which must
 * outlive them.
 */
#include "library/values.hpp"

#include "base/ascii.hpp"
#include "base/media_types.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

namespace tessivar::library {
namespace {

// A UTF-8 continuation byte has the form 10xxxxxx, which the mask 0xC0 picks out. The end of the
// text counts as a boundary and returns before text[at] is read.
bool char_boundary(std::string_view text, std::size_t at) {
  if (at > text.size()) return false;
  if (at == text.size()) return true;
  return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::optional<std::int64_t> days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Out-of-range months and days have no date; hours and minutes past
  // their range simply add up.
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  using namespace std::chrono;
  year_month_day date{year{static_cast<int>(y)}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // A day past its month's end rolls into the next month: 2023-02-30 gives the day number of 2
  // March.
  return sys_days(date).time_since_epoch().count();
}

}  // namespace

std::optional<std::string> last_component(std::string_view path) {
  std::string_view rest = path;
  std::optional<std::string_view> last;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!part.empty() && part != ".") last = part;
  }
  // Only the final part decides: "a/b/./" gives "b" and "a/../b" gives "b", but "a/.." gives
  // nothing.
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::optional<std::string_view> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return std::nullopt;
  return ext;
}

std::optional<std::string> mime_for_path(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  auto ext = extension_of(*name);
  // A name such as "photo." has an empty extension, which extension_of returns as found, so it is
  // turned away here.
  if (!ext || ext->empty()) return std::nullopt;
  // Audio has no row of the library's set: the voice scan names
  // "audio/mpeg" itself.
  auto type = media_types::type_of(*ext, media_types::kLibrary);
  if (!type) return std::nullopt;
  return std::string(*type);
}

std::optional<DataUrl> parse_data_url(std::string_view text) {
  if (!text.starts_with("data:")) return std::nullopt;
  text.remove_prefix(5);
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = text.substr(0, comma);
  std::string_view data = text.substr(comma + 1);
  DataUrl out;
  out.mime = std::string(header.substr(0, header.find(';')));
  if (out.mime.empty()) out.mime = "application/octet-stream";
  // The marker must end the header. Without it the data is taken byte for byte: "data:,hi" gives
  // "hi" as application/octet-stream.
  if (!header.ends_with(";base64")) {
    out.bytes = std::string(data);
    return out;
  }
  auto bytes = crypto::base64_decode(data);
  if (!bytes) return std::nullopt;
  out.bytes = std::move(*bytes);
  return out;
}

InlinePreview inline_svg(std::string_view svg) { return InlinePreview{std::string(svg), "image/svg+xml"}; }

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const nlohmann::json* find_svg_key(const nlohmann::json& object) { return member(object, "svg"); }

std::string clip_text(std::string_view text, std::size_t max) {
  std::string_view trimmed = utf8::trim_space(text);
  // Counted in characters, not bytes. The ellipsis comes on top of `max`: "ab cd" with a `max` of
  // 3 is cut to "ab ", trimmed, and returned as "ab…".
  if (utf8::count_chars(trimmed) <= max) return std::string(trimmed);
  std::string out(utf8::trim_space_end(utf8::first_chars(trimmed, max)));
  out += "\u2026";
  return out;
}

std::optional<std::int64_t> parse_number_at(std::string_view text, std::size_t start, std::size_t end) {
  // With start <= end the subtraction below cannot wrap, and the boundary test also refuses
  // offsets past the text's end.
  if (start > end || !char_boundary(text, start) || !char_boundary(text, end)) return std::nullopt;
  std::string_view part = text.substr(start, end - start);
  bool negative = false;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  // Accumulated negatively, so the least i64 reads and nothing overflows.
  std::int64_t value = 0;
  constexpr std::int64_t kLeast = INT64_MIN;
  for (char c : part) {
    if (!ascii::is_digit(c)) return std::nullopt;
    std::int64_t digit = c - '0';
    // Tests the next step before taking it. At -922337203685477580 a digit 8 still fits and gives
    // INT64_MIN, while for 9 the division truncates to -922337203685477579 and the number is
    // refused.
    if (value < (kLeast + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // INT64_MIN has no positive counterpart, so negating it would overflow.
  if (value == kLeast) return std::nullopt;
  return -value;
}

std::optional<std::uint64_t> parse_timestamp(std::string_view text) {
  // The length test comes first, as it makes the fixed offsets up to 18 valid to read.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ')) {
    return std::nullopt;
  }
  auto year = parse_number_at(text, 0, 4);
  auto month = parse_number_at(text, 5, 7);
  auto day = parse_number_at(text, 8, 10);
  auto hour = parse_number_at(text, 11, 13);
  auto minute = parse_number_at(text, 14, 16);
  auto second = parse_number_at(text, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  std::int64_t millis = 0;
  std::size_t zone = 19;
  if (text.size() > 19 && text[19] == '.') {
    std::size_t i = 20;
    int digits = 0;
    while (i < text.size() && ascii::is_digit(text[i])) {
      // Digits after the third are dropped, not rounded: ".1239" gives 123. The loop below pads
      // short fractions, so ".5" gives 500.
      if (digits < 3) millis = millis * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    for (; digits < 3; ++digits) millis *= 10;
    zone = i;
  }

  std::int64_t offset = 0;
  // A "Z" or a missing zone leaves the offset at 0, which is UTC.
  if (zone < text.size() && (text[zone] == '+' || text[zone] == '-') && text.size() - zone >= 6) {
    auto hours = ascii::parse_u64(text.substr(zone + 1, 2));
    auto minutes = ascii::parse_u64(text.substr(zone + 4, 2));
    if (!hours || !minutes) return std::nullopt;
    offset = static_cast<std::int64_t>(*hours * 60 + *minutes);
    if (text[zone] == '-') offset = -offset;
  }

  auto days = days_from_civil(*year, *month, *day);
  if (!days) return std::nullopt;
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00.5+01:00 gives 3600 - 60 * 60 = 0
  // seconds, then 500 ms.
  std::int64_t seconds = *days * 86400 + *hour * 3600 + *minute * 60 + *second - offset * 60;
  std::int64_t ms = seconds * 1000 + millis;
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace tessivar::library
