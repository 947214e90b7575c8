/*
 * Reads UTF-8 at two levels of strictness. valid_length refuses overlong forms, surrogates and
 * values above U+10FFFF, and carries the functions that repair or check text. decode looks only at
 * the lead byte's pattern and the length left, and carries the code point, white-space and word
 * functions, whose results are therefore exact only for valid text. Counting and cutting decode
 * nothing: they tell continuation bytes from the rest.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tessivar::utf8 {
namespace {

// U+FFFD in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// number of bytes that form one maximal invalid subsequence.
std::size_t valid_length(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  // Until a continuation byte is accepted, only the first byte counts as broken.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // These bounds hold for the second byte alone; some lead bytes narrow them below, while later
  // bytes may span 80 to BF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out, as they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // A smaller second byte would be an overlong form of a value below 0x800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // Likewise for values below 0x10000.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    std::uint8_t b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    // Counts the bytes accepted so far: for E2 82 41 it ends at 2, so make_valid writes one
    // replacement and goes on at 41.
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string make_valid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = valid_length(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    out.append(kReplacement);
    // `bad` is at least 1, so the loop moves on after every broken byte.
    i += bad;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return make_valid(path.native()); }

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight bytes at a time while they are ASCII: large texts mostly are.
    if (i + 8 <= text.size()) {
      std::uint64_t word = 0;
      // memcpy, because the address need not be aligned for a 64-bit read.
      std::memcpy(&word, text.data() + i, 8);
      // The mask holds the top bit of each byte, so the byte order does not matter.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = valid_length(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t unfinished_tail(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    std::size_t n = valid_length(text, i, bad);
    if (n) {
      i += n;
      continue;
    }
    // Cut short rather than broken: a lead byte whose continuation bytes so
    // far are right, running into the end.
    auto lead = static_cast<std::uint8_t>(text[i]);
    // A text ending in E2 82 gives 2. E2 41 gives 0, because the broken part stops before the end.
    return lead >= 0xC2 && lead <= 0xF4 && i + bad == text.size() ? bad : 0;
  }
  return 0;
}

// `i` must lie inside `s`. Returns the bytes used, or 0 with `cp` untouched for a byte that cannot
// lead or a sequence that runs past the end.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // The shift leaves the lead byte's payload bits: for E2 82 AC the mask is 0F, and cp goes from 2
  // to 0x82 to 0x20AC.
  cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

char32_t next_or_replacement(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  std::size_t used = decode(s, i, cp);
  if (used == 0) {
    // One replacement for each byte, unlike make_valid: a lone E2 82 gives two here and one there.
    i += 1;
    return 0xFFFD;
  }
  i += used;
  return cp;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_or_replacement(s, i));
  return out;
}

// The code points with Unicode's White_Space property; the zero-width space U+200B is not among
// them.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t space_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  char32_t cp = 0;
  std::size_t n = decode(text, i, cp);
  return n != 0 && is_space(cp) ? n : 0;
}

std::string_view trim_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    // A length other than the step back means the tail is broken; it counts as text and ends the
    // trim.
    if (decode(text, start, cp) != end - start || !is_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    std::size_t n = decode(text, begin, cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  return trim_space_end(text.substr(begin));
}

bool has_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    if (n != 0 && is_space(cp)) return true;
    // A broken byte is stepped over, so space after it is still found.
    i += n == 0 ? 1 : n;
  }
  return false;
}

std::string collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t len = space_at(text, i)) {
      // Space is only noted here and written before the next other byte, so leading and trailing
      // runs vanish: " a  b " becomes "a b".
      pending = !out.empty();
      i += len;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    // Copying single bytes is enough: space_at gives 0 at a continuation byte, so the rest of a
    // character follows unchanged.
    out += text[i++];
  }
  return out;
}

namespace {
bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // The cut falls where character n + 1 starts, so the last one kept has all its continuation
    // bytes.
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string_view first_bytes(std::string_view text, std::size_t n) {
  // Past this line text[n] exists. While it is a continuation byte the cut would split a
  // character, so n moves back: the bytes 61 C3 A9 cut at 2 give only 61.
  if (text.size() <= n) return text;
  while (n > 0 && is_continuation(text[n])) --n;
  return text.substr(0, n);
}

std::string_view first_word(std::string_view text) {
  // With leading space gone, the word is empty only when the text holds nothing but space.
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

// Does not check the range: the caller passes a Unicode scalar value, since a surrogate would
// become three bytes that is_valid refuses.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For 0x20AC the three lines write E2, 82 and AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tessivar::utf8
