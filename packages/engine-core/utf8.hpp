// utf8: the one check of well-formed UTF-8 that readers of outside text
// share (the JSON reader, environment settings).
#pragma once

#include <string_view>

namespace tessivar::utf8 {

// No overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid(std::string_view text);

}  // namespace tessivar::utf8
