// base64: the standard alphabet with padding (RFC 4648 section 4), strict.
// Decoding refuses anything but canonical text: no white space or other
// ignored characters, no missing padding, no stray bits in the last digit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::crypto {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or nullopt when `text` is not canonical Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tessivar::crypto
