// net/url_parts: what the URL parser and its host parser share, inside net/
// only: the byte classes, the percent-encode sets and percent-encoding, and
// the host parser's entry point.
#pragma once

#include "base/ascii.hpp"
#include "net/url.hpp"

#include <string>
#include <string_view>

namespace tessivar::net::detail {

using ascii::is_alpha;
using ascii::is_digit;
using ascii::is_hex;
// Percent-encode sets, as predicates over one byte. Bytes above 0x7E are in
// every set, so encoding byte by byte equals encoding the UTF-8 of a code point.
inline bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
inline bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
inline bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
inline bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
inline bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
inline bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

using EncodeSet = bool (*)(unsigned char);

inline void percent_encode_byte(std::string& out, unsigned char c, EncodeSet set) {
  if (!set(c)) {
    out.push_back(char(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

struct Host {
  HostKind kind = HostKind::kNone;
  std::string text;
};

// The host of the URL rules: an IPv6 literal in brackets, an opaque host for
// schemes that are not special, else a domain through IDNA or an IPv4 address.
Result<Host, UrlError> parse_host(std::string_view s, bool not_special);

}  // namespace tessivar::net::detail
