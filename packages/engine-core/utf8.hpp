// utf8: what readers of outside text share about UTF-8: the well-formed
// check, one code point decoded, the Unicode White_Space property, trimming
// and the first word.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessivar::utf8 {

// No overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid(std::string_view text);

// Decodes one code point at `i`; returns the bytes used, 0 for a bad one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);

// The Unicode White_Space property.
bool is_space(char32_t c);

// Unicode white space trimmed from both ends.
std::string_view trim_space(std::string_view text);

// The text from its first non-space up to the next white space; empty when
// the text is only white space.
std::string_view first_word(std::string_view text);

}  // namespace tessivar::utf8
