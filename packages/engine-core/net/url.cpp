#include "net/url.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "crypto/hex.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace tessivar::net {
namespace {

constexpr std::size_t kMaxInput = std::numeric_limits<std::uint32_t>::max();

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Percent-encode sets, as predicates over one byte. Bytes above 0x7E are in
// every set, so encoding byte by byte equals encoding the UTF-8 of a code point.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

using EncodeSet = bool (*)(unsigned char);

void percent_encode_byte(std::string& out, unsigned char c, EncodeSet set) {
  if (!set(c)) {
    out.push_back(char(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(char(crypto::hex_digit_value(s[i + 1]) * 16 + crypto::hex_digit_value(s[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

bool forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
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
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
    if (!ok) return std::nullopt;
    v = std::min<std::uint64_t>(v * radix + crypto::hex_digit_value(c), std::uint64_t(1) << 40);
  }
  return v;
}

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
  if (nums.back() >= (std::uint64_t(1) << (8 * (5 - nums.size())))) return Err(UrlError::kInvalidIpv4);
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::uint32_t(v);
}

std::string serialize_ipv4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// ---- IPv6 ----------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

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
      value = value * 16 + crypto::hex_digit_value(s[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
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
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return fail;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return fail;
          ++p;
        }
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
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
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
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                          reinterpret_cast<std::uint8_t**>(&out), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) return Err(UrlError::kIdna);
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

// The label separators of UTS #46: full stop and its ideographic, fullwidth
// and halfwidth forms.
std::size_t separator_at(std::string_view s, std::size_t i) {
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
    if (i < domain.size() && sep == 0) continue;
    std::string label = ascii::lower(std::string_view(domain).substr(start, i - start));
    if (!is_ascii(label) || label.starts_with("xn--")) {
      auto ascii = label_to_ascii(label);
      if (!ascii) return ascii;
      label = std::move(*ascii);
    }
    out += label;
    if (i >= domain.size()) break;
    out += '.';
    start = i + sep;
    i += sep - 1;
  }
  if (out.empty()) return Err(UrlError::kIdna);
  return out;
}

struct Host {
  HostKind kind = HostKind::kNone;
  std::string text;
};

Result<Host, UrlError> parse_opaque_host(std::string_view s) {
  for (char c : s)
    if (c != '%' && forbidden_host_char(c)) return Err(UrlError::kInvalidDomainCharacter);
  Host h{s.empty() ? HostKind::kEmpty : HostKind::kOpaque, {}};
  for (char c : s) percent_encode_byte(h.text, static_cast<unsigned char>(c), in_c0_set);
  return h;
}

Result<Host, UrlError> parse_host(std::string_view s, bool not_special) {
  if (!s.empty() && s.front() == '[') {
    if (s.back() != ']') return Err(UrlError::kInvalidIpv6);
    auto v6 = parse_ipv6(s.substr(1, s.size() - 2));
    if (!v6) return Err(v6.error());
    return Host{HostKind::kIpv6, serialize_ipv6(*v6)};
  }
  if (not_special) return parse_opaque_host(s);
  auto ascii = domain_to_ascii(utf8::make_valid(percent_decode(s)));
  if (!ascii) return Err(ascii.error());
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain_char))
    return Err(UrlError::kInvalidDomainCharacter);
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return Err(v4.error());
    return Host{HostKind::kIpv4, serialize_ipv4(*v4)};
  }
  return Host{HostKind::kDomain, std::move(*ascii)};
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string low = ascii::lower(s);
  return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

bool windows_drive(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive(std::string_view s) {
  if (s.size() < 2 || !windows_drive(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

std::string_view url_error_text(UrlError e) {
  switch (e) {
    case UrlError::kEmptyHost: return "empty host";
    case UrlError::kIdna: return "invalid international domain name";
    case UrlError::kInvalidPort: return "invalid port number";
    case UrlError::kInvalidIpv4: return "invalid IPv4 address";
    case UrlError::kInvalidIpv6: return "invalid IPv6 address";
    case UrlError::kInvalidDomainCharacter: return "invalid domain character";
    case UrlError::kRelativeWithoutBase: return "relative URL without a base";
    case UrlError::kRelativeWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case UrlError::kSetHostOnCannotBeABase: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case UrlError::kOverflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid address";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The parser's state machine, one state per step of the URL rules. It walks
// bytes: every decision looks at ASCII only, and non-ASCII bytes are always
// percent-encoded, so this equals walking code points.
class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url, UrlError> run() {
    for (;; ++p_) {
      auto r = step();
      if (!r) return Err(r.error());
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    url_.serialize();
    return std::move(url_);
  }

 private:
  enum class State {
    kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative,
    kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority, kHost,
    kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
  };

  bool eof() const { return p_ >= static_cast<std::ptrdiff_t>(in_.size()); }
  char c() const { return eof() ? '\0' : in_[p_]; }
  std::string_view remaining() const {
    return p_ + 1 < static_cast<std::ptrdiff_t>(in_.size()) ? std::string_view(in_).substr(p_ + 1) : "";
  }
  std::string_view from_here() const { return eof() ? "" : std::string_view(in_).substr(p_); }
  bool special() const { return special_scheme(url_.scheme_); }
  bool slash() const { return !eof() && (c() == '/' || (special() && c() == '\\')); }
  bool end_of_authority() const {
    return eof() || c() == '/' || c() == '?' || c() == '#' || (special() && c() == '\\');
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }
  void shorten_path() {
    auto& s = url_.segments_;
    if (url_.scheme_ == "file" && s.size() == 1 && normalized_windows_drive(s[0])) return;
    if (!s.empty()) s.pop_back();
  }
  // Hands the current byte to the next state.
  void reconsume(State s) {
    state_ = s;
    --p_;
  }
  void start_query() { url_.query_ = ""; state_ = State::kQuery; }
  void start_fragment() { url_.fragment_ = ""; state_ = State::kFragment; }
  void set_host(Host h) {
    url_.host_kind_ = h.kind;
    url_.host_ = std::move(h.text);
  }

  Status<UrlError> step() {
    switch (state_) {
      case State::kSchemeStart:
        if (!eof() && is_alpha(c())) {
          buffer_ += ascii::lower(c());
          state_ = State::kScheme;
        } else {
          reconsume(State::kNoScheme);
        }
        return Ok{};
      case State::kScheme:
        if (!eof() && (is_alpha(c()) || is_digit(c()) || c() == '+' || c() == '-' || c() == '.')) {
          buffer_ += ascii::lower(c());
          return Ok{};
        }
        if (!eof() && c() == ':') {
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::kFile;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::kPathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path_ = true;
            url_.segments_.assign(1, "");
            state_ = State::kOpaquePath;
          }
          return Ok{};
        }
        buffer_.clear();
        state_ = State::kNoScheme;
        p_ = -1;
        return Ok{};
      case State::kNoScheme:
        if (!base_) return Err(UrlError::kRelativeWithoutBase);
        if (base_->opaque_path_) {
          if (c() != '#' || eof()) return Err(UrlError::kRelativeWithCannotBeABaseBase);
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          start_fragment();
          return Ok{};
        }
        state_ = base_->scheme_ != "file" ? State::kRelative : State::kFile;
        --p_;
        return Ok{};
      case State::kSpecialRelativeOrAuthority:
        if (c() == '/' && !eof() && remaining().starts_with('/')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          reconsume(State::kRelative);
        }
        return Ok{};
      case State::kPathOrAuthority:
        if (!eof() && c() == '/') {
          state_ = State::kAuthority;
        } else {
          reconsume(State::kPath);
        }
        return Ok{};
      case State::kRelative:
        url_.scheme_ = base_->scheme_;
        if (slash()) {
          state_ = State::kRelativeSlash;
          return Ok{};
        }
        copy_authority_from_base();
        url_.segments_ = base_->segments_;
        url_.query_ = base_->query_;
        if (eof()) return Ok{};
        if (c() == '?') {
          start_query();
        } else if (c() == '#') {
          start_fragment();
        } else {
          url_.query_.reset();
          shorten_path();
          reconsume(State::kPath);
        }
        return Ok{};
      case State::kRelativeSlash:
        if (special() && slash()) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (!eof() && c() == '/') {
          state_ = State::kAuthority;
        } else {
          copy_authority_from_base();
          reconsume(State::kPath);
        }
        return Ok{};
      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (!eof() && c() == '/' && remaining().starts_with('/')) ++p_;
        else --p_;
        return Ok{};
      case State::kSpecialAuthorityIgnoreSlashes:
        if (eof() || (c() != '/' && c() != '\\')) {
          reconsume(State::kAuthority);
        }
        return Ok{};
      case State::kAuthority:
        return authority();
      case State::kHost:
        return host();
      case State::kPort:
        return port();
      case State::kFile:
        file();
        return Ok{};
      case State::kFileSlash:
        if (!eof() && (c() == '/' || c() == '\\')) {
          state_ = State::kFileHost;
          return Ok{};
        }
        if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          if (!starts_with_windows_drive(from_here()) && !base_->segments_.empty() &&
              normalized_windows_drive(base_->segments_[0]))
            url_.segments_.push_back(base_->segments_[0]);
        }
        reconsume(State::kPath);
        return Ok{};
      case State::kFileHost:
        return file_host();
      case State::kPathStart:
        if (special()) {
          state_ = State::kPath;
          if (!slash()) --p_;
        } else if (eof()) {
        } else if (c() == '?') {
          start_query();
        } else if (c() == '#') {
          start_fragment();
        } else {
          state_ = State::kPath;
          if (c() != '/') --p_;
        }
        return Ok{};
      case State::kPath:
        path();
        return Ok{};
      case State::kOpaquePath:
        if (eof()) return Ok{};
        if (c() == '?') start_query();
        else if (c() == '#') start_fragment();
        else percent_encode_byte(url_.segments_[0], static_cast<unsigned char>(c()), in_c0_set);
        return Ok{};
      case State::kQuery:
        if (eof() || c() == '#') {
          auto set = special() ? in_special_query_set : in_query_set;
          for (char b : buffer_) percent_encode_byte(*url_.query_, static_cast<unsigned char>(b), set);
          buffer_.clear();
          if (!eof()) start_fragment();
        } else {
          buffer_ += c();
        }
        return Ok{};
      case State::kFragment:
        if (!eof()) percent_encode_byte(*url_.fragment_, static_cast<unsigned char>(c()), in_fragment_set);
        return Ok{};
    }
    return Ok{};
  }

  Status<UrlError> authority() {
    if (!eof() && c() == '@') {
      if (at_sign_seen_) buffer_ = "%40" + buffer_;
      at_sign_seen_ = true;
      for (char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        auto& dest = password_token_seen_ ? url_.password_ : url_.username_;
        percent_encode_byte(dest, static_cast<unsigned char>(b), in_userinfo_set);
      }
      buffer_.clear();
      return Ok{};
    }
    if (end_of_authority()) {
      if (at_sign_seen_ && buffer_.empty()) return Err(UrlError::kEmptyHost);
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
      return Ok{};
    }
    buffer_ += c();
    return Ok{};
  }

  Status<UrlError> host() {
    if (!eof() && c() == ':' && !inside_brackets_) {
      if (buffer_.empty()) return Err(UrlError::kEmptyHost);
      auto h = parse_host(buffer_, !special());
      if (!h) return Err(h.error());
      set_host(std::move(*h));
      buffer_.clear();
      state_ = State::kPort;
      return Ok{};
    }
    if (end_of_authority()) {
      --p_;
      if (special() && buffer_.empty()) return Err(UrlError::kEmptyHost);
      auto h = parse_host(buffer_, !special());
      if (!h) return Err(h.error());
      set_host(std::move(*h));
      buffer_.clear();
      state_ = State::kPathStart;
      return Ok{};
    }
    if (c() == '[') inside_brackets_ = true;
    if (c() == ']') inside_brackets_ = false;
    buffer_ += c();
    return Ok{};
  }

  Status<UrlError> port() {
    if (!eof() && is_digit(c())) {
      buffer_ += c();
      return Ok{};
    }
    if (!end_of_authority()) return Err(UrlError::kInvalidPort);
    if (!buffer_.empty()) {
      auto first = buffer_.find_first_not_of('0');
      auto digits = first == std::string::npos ? std::string("0") : buffer_.substr(first);
      if (digits.size() > 5 || std::stoul(digits) > 65535) return Err(UrlError::kInvalidPort);
      auto n = static_cast<std::uint16_t>(std::stoul(digits));
      if (default_port(url_.scheme_) == n) url_.port_.reset();
      else url_.port_ = n;
      buffer_.clear();
    }
    reconsume(State::kPathStart);
    return Ok{};
  }

  void file() {
    url_.scheme_ = "file";
    url_.host_.clear();
    url_.host_kind_ = HostKind::kEmpty;
    if (!eof() && (c() == '/' || c() == '\\')) {
      state_ = State::kFileSlash;
      return;
    }
    if (!base_ || base_->scheme_ != "file") {
      reconsume(State::kPath);
      return;
    }
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.segments_ = base_->segments_;
    url_.query_ = base_->query_;
    if (eof()) return;
    if (c() == '?') {
      start_query();
    } else if (c() == '#') {
      start_fragment();
    } else {
      url_.query_.reset();
      if (!starts_with_windows_drive(from_here())) shorten_path();
      else url_.segments_.clear();
      reconsume(State::kPath);
    }
  }

  Status<UrlError> file_host() {
    if (!(eof() || c() == '/' || c() == '\\' || c() == '?' || c() == '#')) {
      buffer_ += c();
      return Ok{};
    }
    --p_;
    if (windows_drive(buffer_)) {
      // The drive letter stays in the buffer for the path state.
      state_ = State::kPath;
      return Ok{};
    }
    if (buffer_.empty()) {
      url_.host_.clear();
      url_.host_kind_ = HostKind::kEmpty;
      state_ = State::kPathStart;
      return Ok{};
    }
    auto h = parse_host(buffer_, !special());
    if (!h) return Err(h.error());
    if (h->text == "localhost") h = Host{HostKind::kEmpty, ""};
    set_host(std::move(*h));
    buffer_.clear();
    state_ = State::kPathStart;
    return Ok{};
  }

  void path() {
    bool end = eof() || slash() || c() == '?' || c() == '#';
    if (!end) {
      percent_encode_byte(buffer_, static_cast<unsigned char>(c()), in_path_set);
      return;
    }
    auto& segs = url_.segments_;
    if (double_dot(buffer_)) {
      shorten_path();
      if (!slash()) segs.emplace_back();
    } else if (single_dot(buffer_)) {
      if (!slash()) segs.emplace_back();
    } else {
      if (url_.scheme_ == "file" && segs.empty() && windows_drive(buffer_)) buffer_[1] = ':';
      segs.push_back(buffer_);
    }
    buffer_.clear();
    if (eof()) return;
    if (c() == '?') start_query();
    else if (c() == '#') start_fragment();
  }

  std::string in_;
  const Url* base_;
  Url url_;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  std::ptrdiff_t p_ = 0;
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

Result<Url, UrlError> Url::parse(std::string_view raw, const Url* base) {
  if (raw.size() > kMaxInput) return Err(UrlError::kOverflow);
  // Leading and trailing C0 controls and spaces go, and tabs and newlines
  // anywhere.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  input.reserve(e - b);
  for (char ch : raw.substr(b, e - b))
    if (ch != '\t' && ch != '\n' && ch != '\r') input += ch;
  return UrlParser(utf8::make_valid(input), base).run();
}

void Url::serialize() {
  href_ = scheme_ + ":";
  if (host_kind_ != HostKind::kNone) {
    href_ += "//";
    if (has_credentials()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += "@";
    }
    href_ += host_;
    if (port_) href_ += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    href_ += "/.";
  }
  href_ += path();
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

std::string Url::path() const {
  if (opaque_path_) return segments_.empty() ? "" : segments_[0];
  std::string out;
  for (const auto& s : segments_) out += "/" + s;
  return out;
}

std::string Url::bare_host() const {
  if (host_kind_ == HostKind::kIpv6) return host_.substr(1, host_.size() - 2);
  return host_;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

bool Url::special() const { return special_scheme(scheme_); }

}  // namespace tessivar::net
