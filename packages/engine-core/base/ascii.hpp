// ascii: case folding, trimming and decimal counts for protocol text (header names, host
// names, media types, tokens), where only A-Z fold and only the bytes the
// protocol names count as space. Unicode-aware text goes through utf8::.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text);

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
