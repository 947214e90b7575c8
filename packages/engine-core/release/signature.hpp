// release/signature: the minisign check of a download against the release
// key. Both of minisign's forms are accepted: the legacy one signs the bytes,
// the pre-hashed one their BLAKE2b-512 digest; either way the key id must be
// the key's and the global signature must cover the trusted comment.
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace tessivar::release {

// `public_key` and `signature` are the standard Base64 of the texts of a
// minisign public-key file and signature file. The failure is a sentence
// for the user.
Status<std::string> verify_signature(std::string_view bytes, std::string_view public_key, std::string_view signature);

inline constexpr std::string_view kSignatureMismatch =
    "The download does not match its signature. It was not installed.";

}  // namespace tessivar::release
