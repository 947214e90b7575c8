/*
 * Walks UTF-8 bytes by code point to trim white space, cut out a first word and check validity.
 * Trimming and first_word share decode and is_space, while is_valid applies its own byte ranges.
 * The string views returned point into the caller's text and live no longer than it does.
 */
#include "utf8.hpp"

namespace tessivar::utf8 {

// Decodes one UTF-8 code point at `i`; returns 0 bytes used for a bad one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // The shift keeps the lead byte's payload bits: for E2 80 94 the mask is 0x0F, leaving 2, and
  // the loop builds U+2014 from there.
  cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    // These bound the second byte alone: E0 and F0 raise lo against overlong forms, ED lowers hi
    // against surrogates, F4 against values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence needs n + 1 bytes, so this must come before p[1] is read.
    if (end - p <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= n; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += n + 1;
  }
  return true;
}

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    std::size_t n = decode(text, begin, cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    // The code point must end exactly at end; otherwise the tail is not one whole character and
    // stays in the text.
    if (decode(text, start, cp) != end - start || !is_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_word(std::string_view text) {
  std::string_view rest = trim_space(text);
  std::size_t i = 0;
  while (i < rest.size()) {
    char32_t cp = 0;
    std::size_t n = decode(rest, i, cp);
    if (n == 0) n = 1;  // a broken byte belongs to the word
    else if (is_space(cp)) break;
    i += n;
  }
  return rest.substr(0, i);
}

}  // namespace tessivar::utf8
