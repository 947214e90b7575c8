// net/form: the application/x-www-form-urlencoded form of name/value pairs,
// as query strings of addresses we hand to a browser are built.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::net {

using FormPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// "a=1&b=x+y": ASCII letters, digits and "*-._" stay, a space becomes "+",
// every other byte is %XX (upper-case hex).
std::string form_encode(const FormPairs& pairs);

}  // namespace tessivar::net
