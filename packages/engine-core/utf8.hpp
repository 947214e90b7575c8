// utf8: text that crosses in from the operating system (paths, names, tool
// output) becomes valid UTF-8 here, each invalid byte sequence replaced by
// U+FFFD, so nothing downstream has to handle broken encodings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessivar::utf8 {

// The text unchanged when it is valid UTF-8; otherwise every maximal invalid
// subsequence becomes one U+FFFD, as the Unicode standard recommends.
std::string make_valid(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_code_point(std::string& out, std::uint32_t cp);

// A platform path as display text.
std::string path_text(const std::filesystem::path& path);

}  // namespace tessivar::utf8
