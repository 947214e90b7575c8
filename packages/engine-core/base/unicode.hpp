// unicode: the Unicode rules beyond utf8 that both programs need: full
// lower-case mapping and the letter-or-number test. ICU stays behind this
// header.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::unicode {

// Unicode's full lower-case mapping (root locale) of valid UTF-8.
std::string lower(std::string_view text);

// Alphabetic, or of a numeric general category (Nd, Nl, No).
bool is_alnum(char32_t c);

}  // namespace tessivar::unicode
