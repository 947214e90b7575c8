// base64: the standard alphabet with padding (RFC 4648 section 4) and the
// URL-safe alphabet without padding (section 5, as JWTs and PKCE use it),
// both strict. Decoding refuses anything but canonical text: no white space
// or other ignored characters, no stray bits in the last digit, and in the
// standard form no missing padding (in the URL-safe form no padding at all).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::crypto {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or nullopt when `text` is not canonical Base64.
std::optional<std::string> base64_decode(std::string_view text);
// The same into `out`, whose buffer is reused when it is large enough (a
// request body's own buffer can take the bytes it carried); false, and `out`
// empty, when `text` is not canonical. `text` must not lie in `out`.
bool base64_decode_into(std::string_view text, std::string& out);

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tessivar::crypto
