// ascii: letter and digit classes, case folding, trimming and decimal counts
// for protocol text (header names, host names, media types, tokens, ids),
// where only A-Z fold, only a-z, A-Z and 0-9 are letters and digits whatever
// the locale, and only the bytes the protocol names count as space.
// Unicode-aware text goes through utf8::.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::ascii {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_octal(char c) { return c >= '0' && c <= '7'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
constexpr bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }
// The value of one hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// a-z, 0-9 or one of `extra` (ids written in lower case).
constexpr bool is_lower_digit_or(char c, std::string_view extra) {
  return is_lower(c) || is_digit(c) || extra.find(c) != std::string_view::npos;
}
// A letter, a digit or one of `extra`, the other bytes a caller's grammar
// allows beside them ("-_" for a task name).
constexpr bool is_alnum_or(char c, std::string_view extra) {
  return is_alnum(c) || extra.find(c) != std::string_view::npos;
}

constexpr char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lower(std::string_view text);
// a-z raised to A-Z; other bytes as they are.
std::string upper(std::string_view text);

// Equal when A-Z are folded to a-z; other bytes compare exactly.
bool iequals(std::string_view a, std::string_view b);

// Whether `text` at `at` starts with `prefix`, which is given in lower case.
bool starts_with_lower(std::string_view text, std::size_t at, std::string_view prefix);

// HTTP's optional white space (space and tab) taken from both ends;
// `chars` names other bytes to take.
std::string_view trim(std::string_view text, std::string_view chars = " \t");

// A decimal count: digits only after one optional '+', at most `max`;
// nothing for anything else (empty, a lone '+', a sign '-', overflow).
std::optional<std::uint64_t> parse_u64(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace tessivar::ascii
