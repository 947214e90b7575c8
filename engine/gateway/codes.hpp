// gateway/codes: the random source of the gateway's codes and tokens, and the
// hash under which a token is kept, so no token is ever stored in the clear.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessivar::gateway {

// SHA-256 of the token's text as 64 lower-case hexadecimal digits.
std::string token_hash(std::string_view token);

// n random bytes, filled 16 at a time with the bytes of a fresh version-4
// UUID (so 6 of every 128 bits are fixed) and cut to n. A failing random
// source ends the process.
std::string random_bytes(std::size_t n);

}  // namespace tessivar::gateway
