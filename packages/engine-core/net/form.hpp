// net/form: the application/x-www-form-urlencoded form of name/value pairs,
// as query strings of addresses we hand to a browser are built, the
// encoding of one value as one path segment, and the one percent-decoding
// of query strings, path segments and hosts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::net {

using FormPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// "a=1&b=x+y": ASCII letters, digits and "*-._" stay, a space becomes "+",
// every other byte is %XX (upper-case hex).
std::string form_encode(const FormPairs& pairs);

// `value` as one path segment: only the unreserved bytes (ASCII letters,
// digits and "-._~") stay, every other byte is %XX (upper-case hex), so a
// "/" or "?" in the value cannot move the request elsewhere. "." and ".."
// stay dot segments even so (URL parsers read %2E as a dot): callers that
// take a segment from outside data refuse those two themselves.
// `also_keep` names more path characters that stay as they are (":" in a
// bot token); "/", "?", "#" and "%" are escaped whatever it names.
std::string path_segment_encode(std::string_view value, std::string_view also_keep = {});

// path_segment_encode for a segment taken from outside data; none for "",
// "." and "..", which would name no segment or the one above.
std::optional<std::string> outside_path_segment(std::string_view value);

// Undoes %XX escapes (and '+' as a space in the form encoding); a '%' that
// does not start two hex digits stays as it is. The result is bytes: callers
// check or repair its UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// The strict mode: a '%' without two hex digits after it makes the whole
// text invalid (nothing); '+' stays a plus.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace tessivar::net
