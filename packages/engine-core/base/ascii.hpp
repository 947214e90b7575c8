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
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
// A letter, a digit or one of `extra`, the other bytes a caller's grammar
// allows beside them ("-_" for a task name).
constexpr bool is_alnum_or(char c, std::string_view extra) {
  return is_alnum(c) || extra.find(c) != std::string_view::npos;
}

constexpr char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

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
