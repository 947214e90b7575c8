/*
 * Recognises Unicode white space in UTF-8 bytes and builds trimming, run collapsing and character
 * counting on that. Forward scans ask space_at at a byte index, while trimming the end steps back
 * to a lead byte first and then asks space_at from there. Characters are told apart by their
 * continuation bytes alone, and a sequence cut short by the end of the text counts as no space.
 */
#include "web_fetch/unicode_space.hpp"

#include <cstdint>

namespace tessivar::web_fetch {

namespace {

bool is_space_cp(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The space that ends at `end` (exclusive), its byte length or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  // At most four bytes are tried, the longest UTF-8 sequence. For "a" followed by E3 80 80,
  // `start` goes from 4 to 1, space_at returns 3, and 1 + 3 meets `end`.
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if (!is_continuation(static_cast<unsigned char>(s[start]))) break;
  }
  std::size_t len = space_at(s, start);
  return start + len == end ? len : 0;
}

}  // namespace

std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return is_space_cp(c) ? 1 : 0;
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
    // C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    std::uint32_t cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return is_space_cp(cp) ? 2 : 0;
  }
  if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
    std::uint32_t cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return is_space_cp(cp) ? 3 : 0;
  }
  return 0;
}

std::string_view trim_space(std::string_view s) {
  std::size_t len = 0;
  while ((len = space_at(s, 0)) > 0) s.remove_prefix(len);
  while (!s.empty() && (len = space_before(s, s.size())) > 0) s.remove_suffix(len);
  return s;
}

std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t len = space_at(s, i)) {
      // A leading run finds `out` empty and a trailing run is never followed by text, so neither
      // leaves a space: " a  b " becomes "a b".
      pending = !out.empty();
      i += len;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += s[i++];
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    // Cutting at the next lead byte keeps the last character's continuation bytes: for C3 A9 62
    // and n = 1 the cut is at 2.
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

}  // namespace tessivar::web_fetch
