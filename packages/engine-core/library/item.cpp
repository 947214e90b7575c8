/*
 * Judges item ids by their form alone, without looking up an item.
 */
#include "library/item.hpp"

#include "base/ascii.hpp"

#include <algorithm>

namespace tessivar::library {

bool is_source_id(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii::is_alnum_or(c, "-_"); });
}

std::optional<ItemKind> kind_of_id(std::string_view id) {
  // Splits at the first colon; a key cannot hold one, so "file:a:b" gives nothing, and neither
  // does "file:" with its empty key.
  std::size_t colon = id.find(':');
  if (colon == std::string_view::npos || !is_source_id(id.substr(colon + 1))) return std::nullopt;
  std::string_view name = id.substr(0, colon);
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<ItemKind>(i);
  }
  return std::nullopt;
}

}  // namespace tessivar::library
