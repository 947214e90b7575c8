/*
 * Cuts a question into full-text search terms in one pass over its UTF-8 characters. Characters
 * that cannot be part of a word close the current one, which is lower-cased, filtered and kept if
 * new; the pass ends with the text or at the term limit.
 */
#include "memory/search_terms.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>

namespace tessivar::memory {
namespace {

constexpr std::array<std::string_view, 37> kStopWords = {
    "the", "and", "for", "with", "what", "how",   "this", "that", "are", "is",  "to",  "of", "in",
    "on",  "a",   "an",  "we",   "do",   "does",  "it",   "be",   "or",  "use", "our", "my", "should",
    "bir", "ve",  "ile", "bu",   "ne",   "nasıl", "için", "mi",   "mı",  "da",  "de"};

// "_" joins a word too; every other ASCII character outside the letters
// and digits ends one.
bool is_term_char(char32_t c) { return c == '_' || unicode::is_alnum(c); }

}  // namespace

bool is_stop_word(std::string_view lower_word) {
  return std::find(kStopWords.begin(), kStopWords.end(), lower_word) != kStopWords.end();
}

std::vector<std::string> search_terms(std::string_view text) {
  std::vector<std::string> terms;
  auto take = [&](std::string_view word) {
    if (word.empty()) return;
    std::string term = unicode::lower(word);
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
  // The loop takes a word at the character after it, so a word that ends the text is still pending
  // here.
  if (terms.size() < kMaxSearchTerms) take(text.substr(start, i - start));
  return terms;
}

}  // namespace tessivar::memory
