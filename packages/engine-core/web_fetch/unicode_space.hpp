// web_fetch/unicode_space: Unicode white space (the White_Space property) in
// UTF-8 text, for trimming addresses and titles and joining text lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessivar::web_fetch {

// The byte length of the white-space character at `i`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i);
std::string_view trim_space(std::string_view s);
// The pieces between white-space runs, joined with single spaces.
std::string collapse_space(std::string_view s);
// Unicode scalar values in valid UTF-8.
std::size_t count_chars(std::string_view s);
// The first `n` scalar values.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace tessivar::web_fetch
