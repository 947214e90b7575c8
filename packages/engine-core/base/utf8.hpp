// utf8: text that crosses in from the operating system (paths, names, tool
// output, environment settings) becomes valid UTF-8 here, each invalid byte
// sequence replaced by U+FFFD, so nothing downstream has to handle broken
// encodings; and what readers of such text share: the well-formed check,
// one code point decoded, the Unicode White_Space property, trimming,
// collapsing, counting and the first word. Nobody else keeps a UTF-8 table.
#pragma once

#include <cstddef>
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

// No overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid(std::string_view text);

// For text that arrives in pieces: the number of bytes at the end that
// begin a character the text does not finish yet (1 to 3) when all before
// them is valid; 0 when the text is valid or holds an invalid sequence.
std::size_t unfinished_tail(std::string_view text);

// Decodes one code point at `i`; returns the bytes used, 0 for a bad one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);

// The code point at `i`, moving `i` past it; a broken byte reads as U+FFFD
// on its own and moves one byte.
char32_t next_or_replacement(std::string_view s, std::size_t& i);
// The text's code points read that way, a broken byte as U+FFFD on its own.
std::u32string code_points(std::string_view s);

// The Unicode White_Space property.
bool is_space(char32_t c);

// The byte length of the white-space character at `i`, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t i);

// Unicode white space trimmed from both ends.
std::string_view trim_space(std::string_view text);
// Unicode white space trimmed from the end only (indentation is kept).
std::string_view trim_space_end(std::string_view text);

// Whether the text holds a white-space character anywhere.
bool has_space(std::string_view text);

// The pieces between white-space runs, joined with single spaces.
std::string collapse_space(std::string_view text);

// Unicode scalar values in valid UTF-8, and the first `n` of them.
std::size_t count_chars(std::string_view text);
std::string_view first_chars(std::string_view text, std::size_t n);
// The first `n` bytes or fewer, cut where a character starts.
std::string_view first_bytes(std::string_view text, std::size_t n);

// The text from its first non-space up to the next white space; empty when
// the text is only white space.
std::string_view first_word(std::string_view text);

}  // namespace tessivar::utf8
