/*
 * Walks a text once from left to right and puts a fixed marker in place of what looks like a
 * secret. At each position match_at tries its patterns in order and answers with a Hit, from which
 * redact copies the recognisable start, writes the marker and jumps past the secret; without a Hit
 * one byte is copied. escape_controls is a separate pass that shares no state with it.
 */
#include "net/redact.hpp"

#include "base/ascii.hpp"
#include "base/programs.hpp"
#include "base/utf8.hpp"

#include <cctype>
#include <optional>

namespace tessivar::net {
namespace {

bool token_char(char c) { return ascii::is_alnum_or(c, "-_.~+/=:"); }
bool word_char(char c) { return ascii::is_alnum_or(c, "_"); }

// A secret found at a position: how much of the match is kept before it, and
// where the secret ends.
struct Hit {
  // Counted from the start of the match, while end is an index into the whole text.
  std::size_t keep;
  std::size_t end;
};

// Returns `from` itself when the first byte is already outside the run, which is how match_at
// notices an empty value.
std::size_t run_end(std::string_view s, std::size_t from, bool (*in_run)(char)) {
  while (from < s.size() && in_run(s[from])) ++from;
  return from;
}

bool query_value_char(char c) {
  return c != '&' && c != '#' && c != '"' && c != '\'' && !std::isspace(static_cast<unsigned char>(c));
}
bool bot_token_char(char c) { return c != '/' && c != '?' && !std::isspace(static_cast<unsigned char>(c)); }
bool key_char(char c) { return ascii::is_alnum_or(c, "-_"); }
bool authority_char(char c) {
  return c != '/' && c != '?' && c != '#' && c != '"' && c != '\'' && c != '<' && c != '>' &&
         !std::isspace(static_cast<unsigned char>(c));
}

std::optional<Hit> match_at(std::string_view s, std::size_t i) {
  if (ascii::starts_with_lower(s, i, "bearer ") && (i == 0 || !word_char(s[i - 1]))) {
    std::size_t start = i + 7;
    std::size_t end = run_end(s, start, token_char);
    if (end > start) return Hit{7, end};
  }
  if (s.substr(i).starts_with("/bot")) {
    // Telegram's form: /bot<digits>:<secret>/
    std::size_t digits = run_end(s, i + 4, ascii::is_digit);
    std::size_t end = run_end(s, i + 4, bot_token_char);
    // The digits go too: "/bot12:ab/getMe" becomes "/bot[redacted]/getMe".
    if (digits > i + 4 && digits < s.size() && s[digits] == ':') return Hit{4, end};
  }
  if (ascii::starts_with_lower(s, i, "access_token=") && (i == 0 || !word_char(s[i - 1]))) {
    std::size_t end = run_end(s, i + 13, query_value_char);
    if (end > i + 13) return Hit{13, end};
  }
  if (s.substr(i).starts_with("sk-") && (i == 0 || !word_char(s[i - 1]))) {
    std::size_t end = run_end(s, i + 3, key_char);
    // A shorter run is left as it is, so "sk-learn" passes unchanged.
    if (end - (i + 3) >= 8) return Hit{3, end};
  }
  // An engine client secret, wherever an app put it (a header, a path, a
  // whole address); the prefix stays so the line still says what it was.
  if (s.substr(i).starts_with(programs::kClientSecretPrefix) && (i == 0 || !word_char(s[i - 1]))) {
    std::size_t keep = programs::kClientSecretPrefix.size();
    std::size_t end = run_end(s, i + keep, key_char);
    if (end > i + keep) return Hit{keep, end};
  }
  if (s.substr(i).starts_with("://")) {
    std::size_t end = run_end(s, i + 3, authority_char);
    auto at = s.substr(i + 3, end - (i + 3)).rfind('@');
    if (at != std::string_view::npos) return Hit{3, i + 3 + at};
  }
  return std::nullopt;
}

}  // namespace

std::string redact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto hit = match_at(s, i);
    if (!hit) {
      out += s[i++];
      continue;
    }
    out.append(s.substr(i, hit->keep));
    out += kRedacted;
    // A Hit ends past i, so the loop moves on and the secret's own bytes are not matched again.
    i = hit->end;
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : utf8::make_valid(text)) {
    // Bytes from 0x80 up pass, so multi-byte characters stay whole.
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace tessivar::net
