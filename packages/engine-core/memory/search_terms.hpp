// memory/search_terms: the words of a question that the memory searches for.
// Recall, the item listing and the import preview all take their full-text
// terms from this one function, so they agree on what counts as a word.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::memory {

// A question never yields more terms than this; the walk stops reading there,
// so a long text costs no more than its first dozen useful words.
inline constexpr std::size_t kMaxSearchTerms = 12;

// The words that never become terms, compared after lower-casing: English
// and Turkish question and filler words.
bool is_stop_word(std::string_view lower_word);

// The distinct lower-cased words of the text in order of first appearance:
// runs of ASCII letters and digits, "_", and characters that are Alphabetic
// or numeric (Nd, Nl, No); each lower-cased with the full Unicode mapping,
// at least 2 characters long and no stop word. At most kMaxSearchTerms.
std::vector<std::string> search_terms(std::string_view text);

}  // namespace tessivar::memory
