// chat_fs/text: the byte-order marks the write keeps. Internal to chat_fs.
#pragma once

#include "chat_fs/chat_fs.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::chat_fs {

enum class Utf16Mark { Little, Big };  // FF FE, FE FF

// The mark the first two bytes hold, if any.
std::optional<Utf16Mark> utf16_mark(std::string_view head);

// The mark, then the text as UTF-16 code units in its order; a leading
// U+FEFF of the text is dropped (the mark stands for it).
std::string encode_utf16(std::string_view text, Utf16Mark mark);

}  // namespace tessivar::chat_fs
