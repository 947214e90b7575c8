/*
 * Breaks raw text down into the pieces an import works with: lines, list markers, slugs, clipped
 * text and lines without emphasis signs. The functions keep no state between calls apart from one
 * compiled pattern. Offsets are in bytes, and the loops step by whole UTF-8 characters so that a
 * cut does not split one.
 */
#include "memory/import.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "memory/import_detail.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessivar::memory::import {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
// Compared with a byte offset, not a character count, so text with multi-byte characters reaches
// it after fewer characters.
constexpr std::size_t kSentenceEndFromByte = 166;

bool is_sentence_end(char32_t c) { return c == '.' || c == '!' || c == '?' || c == U'\u3002'; }

// The search resumes at the cut, so "****" goes entirely and "***" leaves one star. An empty
// `what` would loop for ever.
std::string remove_all(std::string text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

}  // namespace

// Ends the process on a bad pattern, so it suits only patterns fixed in the code.
regex::Pattern compile_pattern(std::string_view source) {
  auto compiled = regex::Pattern::compile(source);
  if (!compiled) {
    std::fputs("import pattern\n", stderr);
    std::abort();
  }
  return std::move(*compiled);
}

// `match` is written only on Search::Match; on Limit or NoMatch it keeps its old value.
Search search(const regex::Pattern& pattern, std::string_view text, regex::Match* match) {
  auto found = pattern.find(utf8::first_bytes(text, regex::kMaxSubject));
  if (!found) return Search::Limit;
  if (!*found) return Search::NoMatch;
  if (match) *match = std::move(**found);
  return Search::Match;
}

// "a\r\nb\n" gives "a" and "b", with no empty line after the last newline. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Counts the white space on both sides of the marker: "- x" gives 2, "12) x" gives 4, and "-x"
// gives 0.
std::size_t list_marker_length(std::string_view line) {
  static const regex::Pattern marker = compile_pattern("^\\s*(?:[-*+\u2022\u00B7]|\\d{1,3}[.)])\\s+");
  regex::Match m;
  return search(marker, line, &m) == Search::Match ? m.end : 0;
}

std::string source_slug(std::string_view text) {
  std::string_view t = utf8::trim_space(text);
  while (t.starts_with('#')) t.remove_prefix(1);
  std::string lower = unicode::lower(utf8::trim_space(t));

  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    char32_t cp = 0;
    std::size_t n = utf8::decode(lower, i, cp);
    if (n == 0) n = 1;  // ICU gives valid UTF-8; a stray byte is "other"
    else if (unicode::is_alnum(cp)) {
      out.append(lower, i, n);
      i += n;
      continue;
    }
    // A run of other characters becomes one dash, and none at the start: "## Hello, World!" ends
    // as "hello-world".
    if (!out.empty() && out.back() != '-') out += '-';
    i += n;
  }
  while (out.ends_with('-')) out.pop_back();
  return std::string(utf8::first_chars(out, kMaxSlugChars));
}

// The flag tells whether text was cut. A cut at a sentence end gets no ellipsis; otherwise the cut
// falls at the last space, or keeps the whole head when it has none.
std::pair<std::string, bool> clip_text(std::string_view text) {
  if (utf8::count_chars(text) <= kClipChars) return {std::string(text), false};
  std::string_view head = utf8::first_chars(text, kClipChars);

  std::optional<std::size_t> end_at, end_len, space_at;
  for (std::size_t i = 0; i < head.size();) {
    char32_t cp = 0;
    std::size_t n = utf8::decode(head, i, cp);
    if (n == 0) n = 1;
    if (is_sentence_end(cp)) end_at = i, end_len = n;
    if (cp == U' ') space_at = i;
    i += n;
  }
  // Only the last sentence end counts: one that starts too early would keep
  // too little of the text, and an earlier one keeps even less.
  if (end_at && *end_at >= kSentenceEndFromByte)
    return {std::string(utf8::trim_space(head.substr(0, *end_at + *end_len))), true};
  std::string out(utf8::trim_space_end(space_at ? head.substr(0, *space_at) : head));
  out += kEllipsis;
  return {std::move(out), true};
}

// "**Note:** use `x`" becomes "Note: use `x`": signs at the front go first, then the doubled ones
// anywhere.
std::string clean_line(std::string_view text) {
  std::string_view t = utf8::trim_space(text);
  while (!t.empty() && (t.front() == '*' || t.front() == '_' || t.front() == '`')) t.remove_prefix(1);
  std::string out = remove_all(std::string(utf8::trim_space(t)), "**");
  out = remove_all(std::move(out), "__");
  return std::string(utf8::trim_space(out));
}

bool is_heading(std::string_view text) {
  std::string_view t = utf8::trim_space(text);
  return t.starts_with('#');
}

}  // namespace tessivar::memory::import
