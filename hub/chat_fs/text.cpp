// The text rule of reading and the byte-order-mark rule of writing.
#include "chat_fs/text.hpp"

#include "base/utf8.hpp"

#include <cstdint>

namespace tessivar::chat_fs {

namespace {

// Only this much of the start is searched for a zero byte; past it the UTF-8 check alone decides.
constexpr std::size_t kBinaryWindow = 8192;

ChatFsError not_text() {
  return error(kNotUtf8,
               "File is not UTF-8 text (detected binary or legacy encoding); refusing to read as text to avoid "
               "corruption.");
}

// The caller must make sure that i + 1 is inside `bytes`. The casts to uint8_t keep a byte such as
// 0xD8 from turning negative in the shift.
std::uint32_t unit_at(std::string_view bytes, std::size_t i, bool little) {
  auto b0 = static_cast<std::uint8_t>(bytes[i]), b1 = static_cast<std::uint8_t>(bytes[i + 1]);
  return little ? (b1 << 8 | b0) : (b0 << 8 | b1);
}

// Strict: an unpaired surrogate fails.
std::optional<std::string> decode_utf16(std::string_view units, bool little) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); i += 2) {
    std::uint32_t cp = unit_at(units, i, little);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= units.size()) return std::nullopt;
      std::uint32_t low = unit_at(units, i + 2, little);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    utf8::append_code_point(out, cp);
  }
  return out;
}

void append_unit(std::string& out, std::uint32_t unit, bool little) {
  const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
  out += little ? lo : hi;
  out += little ? hi : lo;
}

}  // namespace

std::optional<Utf16Mark> utf16_mark(std::string_view head) {
  if (head.size() < 2) return std::nullopt;
  if (head[0] == '\xFF' && head[1] == '\xFE') return Utf16Mark::Little;
  if (head[0] == '\xFE' && head[1] == '\xFF') return Utf16Mark::Big;
  return std::nullopt;
}

Result<std::string, ChatFsError> decode_text(std::string_view bytes) {
  if (auto mark = utf16_mark(bytes)) {
    // An odd length leaves half a unit at the end, and unit_at would read one byte past it.
    if (bytes.size() % 2 != 0) return Err(not_text());
    auto text = decode_utf16(bytes.substr(2), *mark == Utf16Mark::Little);
    if (!text) return Err(not_text());
    return std::move(*text);
  }
  // This comes after the mark check because UTF-16 holds a zero byte for every ASCII character and
  // would be refused here.
  if (bytes.substr(0, kBinaryWindow).find('\0') != std::string_view::npos) return Err(not_text());
  if (!utf8::is_valid(bytes)) return Err(not_text());
  return std::string(bytes);
}

std::string encode_utf16(std::string_view text, Utf16Mark mark) {
  const bool little = mark == Utf16Mark::Little;
  // Without this the output would start with two marks, since the next line writes one itself.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  out.reserve(2 + text.size() * 2);
  for (const char32_t cp : utf8::code_points(text)) {
    if (cp > 0xFFFF) {
      // The reverse of decode_utf16: 0x1F600 leaves v = 0xF600, whose upper bits 0x3D give D83D
      // and lower ten bits 0x200 give DE00.
      const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      append_unit(out, 0xD800 + (v >> 10), little);
      append_unit(out, 0xDC00 + (v & 0x3FF), little);
    } else {
      append_unit(out, static_cast<std::uint32_t>(cp), little);
    }
  }
  return out;
}

}  // namespace tessivar::chat_fs
