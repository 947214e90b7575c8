// memory/import_detail: what the import sources share inside the module:
// their regular expressions (compiled once with Unicode classes and run
// under match and depth limits, so no text from outside can make a search
// run away), Unicode lower case, and the splitting of a text into lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::memory::import {

// Searches never look at more than this many bytes.
inline constexpr std::size_t kPatternCap = 64 * 1024;

class Pattern {
 public:
  // Byte ranges of the whole match (0) and each group; an unset group is
  // nullopt.
  using Groups = std::vector<std::optional<std::pair<std::size_t, std::size_t>>>;
  enum class Outcome { NoMatch, Match, Limit };
  struct Found {
    Outcome outcome = Outcome::NoMatch;
    Groups groups;
  };

  // `caseless` and `extended` are the (?i) and (?x) flags. A pattern that does
  // not compile is our mistake: the process stops with "import pattern".
  Pattern(std::string_view source, bool caseless, bool extended);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match in `text` (at most kPatternCap bytes of it, cut at a
  // character boundary).
  Found search(std::string_view text) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
};

// The full Unicode lower-case mapping.
std::string lower_text(std::string_view text);

// Unicode Alphabetic, or a number (Nd, Nl, No).
bool is_letter_or_digit(char32_t c);

// Split at "\n", a "\r" before it dropped; a final newline makes no empty
// last line.
std::vector<std::string_view> split_lines(std::string_view text);

const Pattern& list_marker();

}  // namespace tessivar::memory::import
