// net/status_text: the reason phrases of HTTP status codes, for the texts
// that tell a user what a server answered and for the status lines our
// test doubles write.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::net {

// "Not Found"; "<unknown status code>" for a code without a phrase.
std::string_view reason_phrase(int status);

// "404 Not Found": the code as three digits and its phrase.
std::string status_text(int status);

}  // namespace tessivar::net
