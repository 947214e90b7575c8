// The host half of the URL parser: IPv4 and IPv6 literals, domains through
// IDNA, and opaque hosts.
#include "net/url_parts.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "net/form.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessivar::net::detail {
namespace {

// Turns the host text of an address into a kind and a normalised text, or an error. Control enters
// at parse_host, which sends bracketed text to the IPv6 parser and hosts of schemes that are not
// special to the opaque one. The rest is percent-decoded, mapped label by label to ASCII, checked
// for forbidden characters, and read as IPv4 when its last label looks like a number. Literals are
// parsed to integers and written out again, so different spellings of one address give the same
// text. The functions share no state.
bool forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
// Runs on text already percent-decoded, so a '%' still present is a literal one, as "%2541" leaves
// "%41", and is refused.
bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// ---- IPv4 ----------------------------------------------------------------

// One part of an IPv4 literal: decimal, 0x-hex or 0-octal. Values past
// 2^32 saturate; they fail the range checks anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The size test keeps a lone "0" decimal. "0x7f" gives 127, "010" gives 8, and a bare "0x" has
  // no digits left and gives 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : ascii::is_octal(c);
    if (!ok) return std::nullopt;
    // Capping at 2^40 on each step keeps the next multiplication, by 16 at most, far inside 64
    // bits, while the cap still exceeds every limit parse_ipv4 tests.
    v = std::min<std::uint64_t>(v * radix + ascii::hex_value(c), std::uint64_t(1) << 40);
  }
  return v;
}

// Returns at least one part, so callers may use back() unchecked: empty text gives one empty part,
// and "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t, UrlError> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Err(UrlError::kInvalidIpv4);
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return Err(UrlError::kInvalidIpv4);
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return Err(UrlError::kInvalidIpv4);
  // The last part fills all the bytes the earlier ones leave: in "127.1" it may take 24 bits, so
  // the limit is 2^24 and the result is 127.0.0.1. A single number may use all 32.
  if (nums.back() >= (std::uint64_t(1) << (8 * (5 - nums.size())))) return Err(UrlError::kInvalidIpv4);
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::uint32_t(v);
}

std::string serialize_ipv4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

// ---- IPv6 ----------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// piece is the next slot to fill; compress is the slot just after the "::", or -1 while none was
// seen.
Result<Ipv6, UrlError> parse_ipv6(std::string_view s) {
  Ipv6 a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto fail = Err(UrlError::kInvalidIpv6);
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // The "::" takes one slot, left zero, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) return fail;
    if (s[p] == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + ascii::hex_value(s[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them as
      // decimal. The tail needs two pieces, hence the limit of 6.
      p -= length;
      if (piece > 6) return fail;
      int seen = 0;
      while (p < s.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (s[p] != '.' || seen >= 4) return fail;
          ++p;
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          int n = s[p] - '0';
          // A 0 followed by another digit is refused, so no leading zeros here, unlike in
          // parse_ipv4.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return fail;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return fail;
          ++p;
        }
        // Two decimal bytes share one piece: 192.168 becomes 192 * 256 + 168, which is c0a8.
        a[piece] = std::uint16_t(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= s.size()) return fail;
    } else if (p < s.size()) {
      return fail;
    }
    a[piece++] = std::uint16_t(value);
  }
  // Moves the pieces after "::" to the end, last one first, and leaves zeros in between. For
  // "::1", compress is 1 and piece 2, so one swap takes a[1] to a[7]. Without "::" there must be
  // exactly eight pieces.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return a;
}

std::string serialize_ipv6(const Ipv6& a) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and starting from 1 leaves a
    // single zero piece uncompressed.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run has already written its own colon, so only a run at the start needs
      // both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    // Testing for an empty piece makes zero come out as "0"; other values get no leading zeros.
    for (unsigned v = a[i]; v || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 15]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- hosts ---------------------------------------------------------------

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTS #46 non-transitional processing of one label through libidn2.
Result<std::string, UrlError> label_to_ascii(const std::string& label) {
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()), reinterpret_cast<std::uint8_t**>(&out),
                          IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) return Err(UrlError::kIdna);
  // The library allocates the result, so it is copied before being released with the library's own
  // function.
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

// The label separators of UTS #46: full stop and its ideographic, fullwidth
// and halfwidth forms.
std::size_t separator_at(std::string_view s, std::size_t i) {
  // Returns the separator's length in bytes, 0 for none; i must lie inside s.
  if (s[i] == '.') return 1;
  for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"})
    if (s.substr(i).starts_with(dot)) return dot.size();
  return 0;
}

// domainToASCII of the URL rules, label by label: plain ASCII labels without
// a Punycode prefix only need lower-casing, which keeps libidn2's stricter
// DNS rules (hyphens, label length) off labels a browser accepts; the
// others go through libidn2.
Result<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    std::size_t sep = i < domain.size() ? separator_at(domain, i) : 0;
    // At the end of the text sep is also 0, but the loop goes on to flush the last label.
    if (i < domain.size() && sep == 0) continue;
    std::string label = ascii::lower(std::string_view(domain).substr(start, i - start));
    if (!is_ascii(label) || label.starts_with("xn--")) {
      auto ascii = label_to_ascii(label);
      if (!ascii) return ascii;
      label = std::move(*ascii);
    }
    out += label;
    if (i >= domain.size()) break;
    // Every separator form becomes a plain dot, and a trailing one is kept: "example.com." ends
    // with an empty label.
    out += '.';
    start = i + sep;
    // Together with the loop's own increment this lands on start, past a separator of three bytes.
    i += sep - 1;
  }
  if (out.empty()) return Err(UrlError::kIdna);
  return out;
}

Result<Host, UrlError> parse_opaque_host(std::string_view s) {
  for (char c : s)
    if (c != '%' && forbidden_host_char(c)) return Err(UrlError::kInvalidDomainCharacter);
  Host h{s.empty() ? HostKind::kEmpty : HostKind::kOpaque, {}};
  // No lower-casing or IDNA here. Existing escapes stay as they are because '%' is outside the
  // set, while bytes C3 A9 become "%C3%A9".
  for (char c : s) percent_encode_byte(h.text, static_cast<unsigned char>(c), in_c0_set);
  return h;
}

}  // namespace

Result<Host, UrlError> parse_host(std::string_view s, bool not_special) {
  if (!s.empty() && s.front() == '[') {
    // A lone "[" fails here too, so the text is at least two characters long when the brackets are
    // cut off.
    if (s.back() != ']') return Err(UrlError::kInvalidIpv6);
    auto v6 = parse_ipv6(s.substr(1, s.size() - 2));
    if (!v6) return Err(v6.error());
    return Host{HostKind::kIpv6, serialize_ipv6(*v6)};
  }
  if (not_special) return parse_opaque_host(s);
  // Decoded bytes need not be valid UTF-8, which the IDNA step expects, so they are repaired
  // first.
  auto ascii = domain_to_ascii(utf8::make_valid(percent_decode(s)));
  if (!ascii) return Err(ascii.error());
  // Checked after decoding and mapping, so that a "%2F" that became '/' is refused.
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain_char)) return Err(UrlError::kInvalidDomainCharacter);
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return Err(v4.error());
    return Host{HostKind::kIpv4, serialize_ipv4(*v4)};
  }
  return Host{HostKind::kDomain, std::move(*ascii)};
}

}  // namespace tessivar::net::detail
