/*
 * Folds, compares, trims and parses text byte by byte with the constexpr tests of the header, so
 * bytes from 0x80 up pass through unfolded.
 */
#include "base/ascii.hpp"

namespace tessivar::ascii {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_lower(std::string_view text, std::size_t at, std::string_view prefix) {
  // The first test keeps the subtraction from wrapping when `at` lies past the end.
  if (at > text.size() || text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[at + i]) != prefix[i]) return false;
  return true;
}

std::string_view trim(std::string_view text, std::string_view chars) {
  std::size_t begin = text.find_first_not_of(chars);
  // The text is empty or holds nothing but `chars`. Past this line one byte is known to stay, so
  // the search from the end finds it too.
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

std::optional<std::uint64_t> parse_u64(std::string_view text, std::uint64_t max) {
  // Takes one sign only, so "++5" still fails at the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace tessivar::ascii
