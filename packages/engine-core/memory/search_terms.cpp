#include "memory/search_terms.hpp"

#include "base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>

namespace tessivar::memory {
namespace {

constexpr std::array<std::string_view, 37> kStopWords = {
    "the", "and", "for", "with", "what", "how", "this", "that", "are", "is",  "to",     "of",   "in",
    "on",  "a",   "an",  "we",   "do",   "does", "it",  "be",   "or",  "use", "our",    "my",   "should",
    "bir", "ve",  "ile", "bu",   "ne",   "nasıl", "için", "mi", "mı", "da",  "de"};

bool is_term_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The root locale's full lower-case mapping; the map is only read once
// opened, so every thread shares it.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return ucasemap_open("", 0, &status);
  }();
  return map;
}

std::string lower(std::string_view word) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr) return std::string(word);
  // Lower case grows a word by at most half again (U+0130 takes 2 bytes to
  // 3); one retry covers any other case the first guess misses.
  std::string out(word.size() * 3 / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), word.data(),
                                     static_cast<int32_t>(word.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(word);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(word);
}

}  // namespace

bool is_stop_word(std::string_view lower_word) {
  return std::find(kStopWords.begin(), kStopWords.end(), lower_word) != kStopWords.end();
}

std::vector<std::string> search_terms(std::string_view text) {
  std::vector<std::string> terms;
  auto take = [&](std::string_view word) {
    if (word.empty()) return;
    std::string term = lower(word);
    if (utf8::count_chars(term) < 2 || is_stop_word(term)) return;
    if (std::find(terms.begin(), terms.end(), term) != terms.end()) return;
    terms.push_back(std::move(term));
  };

  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size() && terms.size() < kMaxSearchTerms) {
    char32_t c = 0;
    std::size_t n = utf8::decode(text, i, c);
    // A broken byte ends a word like any other non-term character.
    bool term_char = n != 0 && is_term_char(c);
    std::size_t next = i + (n == 0 ? 1 : n);
    if (!term_char) {
      take(text.substr(start, i - start));
      start = next;
    }
    i = next;
  }
  if (terms.size() < kMaxSearchTerms) take(text.substr(start, i - start));
  return terms;
}

}  // namespace tessivar::memory
