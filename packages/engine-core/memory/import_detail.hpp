// memory/import_detail: what the import sources share inside the module:
// their patterns (run through memory/regex under its limits, never on more
// than its 64 KiB), and the splitting of a text into lines.
#pragma once

#include "memory/regex.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tessivar::memory::import {

// A pattern of ours that does not compile is our mistake: the process stops
// with "import pattern".
regex::Pattern compile_pattern(std::string_view source);

enum class Search { NoMatch, Match, Limit };

// The first match in the text's first 64 KiB (cut at a character boundary).
Search search(const regex::Pattern& pattern, std::string_view text, regex::Match* match = nullptr);

// Split at "\n", a "\r" before it dropped; a final newline makes no empty
// last line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tessivar::memory::import
