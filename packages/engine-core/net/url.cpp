/*
 * Turns an address, alone or relative to a base, into the parts of a Url and its normalised text.
 * Url::parse cleans the input and hands it to a UrlParser, whose run calls step byte by byte, the
 * end of input included, until a state fails or the end is handled. States pass text on through
 * buffer_ and move p_ back when a byte must be read again. The scheme has to be known before the
 * other parts, as it decides which slashes, hosts and encodings apply. serialize comes last and
 * builds href_ from the finished parts.
 */
#include "net/url.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "net/url_parts.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace tessivar::net {
namespace {

using namespace detail;

constexpr std::size_t kMaxInput = std::numeric_limits<std::uint32_t>::max();

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string low = ascii::lower(s);
  return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

bool windows_drive(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_windows_drive(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// The two bytes must end the text or be followed by a separator: "C:/x" counts, "C:x" does not.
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
  // The base is borrowed, not copied, and must outlive run; it is null for an address that stands
  // alone.
  UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  // step also runs with p_ at the end, so that a state can finish what it holds; a state that
  // steps back there gets another round. url_ is moved out, so a parser serves for one run.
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
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  bool eof() const { return p_ >= static_cast<std::ptrdiff_t>(in_.size()); }
  // A zero byte inside the input gives '\0' as well, so only eof() tells the end.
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
    // run adds one after each step, so taking one off gives the same byte again. From position 0
    // p_ becomes -1 for a moment, hence its signed type.
    --p_;
  }
  void start_query() {
    url_.query_ = "";
    state_ = State::kQuery;
  }
  void start_fragment() {
    url_.fragment_ = "";
    state_ = State::kFragment;
  }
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
          // file comes first because it has states of its own. With "http:x" and an http base the
          // rest may be relative; with another base, or none, it must name a host.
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
            // An opaque path lives whole in segments_[0], so that entry has to exist before
            // kOpaquePath appends to it.
            url_.segments_.assign(1, "");
            state_ = State::kOpaquePath;
          }
          return Ok{};
        }
        // No scheme after all, as in "foo/bar": p_ = -1 makes run start again at byte 0 with an
        // empty buffer.
        buffer_.clear();
        state_ = State::kNoScheme;
        p_ = -1;
        return Ok{};
      case State::kNoScheme:
        if (!base_) return Err(UrlError::kRelativeWithoutBase);
        if (base_->opaque_path_) {
          // An opaque base has no path to resolve against, so only a fragment can be joined to it.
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
        // Set before slash() is asked, because whether a backslash counts depends on the scheme.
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
        if (eof() || (c() != '/' && c() != '\\')) { reconsume(State::kAuthority); }
        return Ok{};
      case State::kAuthority: return authority();
      case State::kHost: return host();
      case State::kPort: return port();
      case State::kFile: file(); return Ok{};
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
      case State::kFileHost: return file_host();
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
      case State::kPath: path(); return Ok{};
      case State::kOpaquePath:
        if (eof()) return Ok{};
        if (c() == '?') start_query();
        else if (c() == '#') start_fragment();
        // A space that ends the path is written %20, so the serialized
        // address keeps it when the query or fragment is later removed.
        else if (c() == ' ' && (remaining().starts_with('?') || remaining().starts_with('#')))
          url_.segments_[0] += "%20";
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
      // A further '@' shows that the one before it belonged to the credentials, so that one is put
      // back as %40 in front of the text that followed it.
      if (at_sign_seen_) buffer_ = "%40" + buffer_;
      at_sign_seen_ = true;
      for (char b : buffer_) {
        // Only the first colon parts user name from password. The flag outlasts this call, so
        // later colons go into the password.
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
    // Colons inside brackets belong to an IPv6 address such as "[::1]" and do not start a port.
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
      // Leading zeros go first, so "00080" is 80, and a port of zeros only is 0. The length test
      // comes before stoul, which thus never gets a number too large for it.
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
    // Set here as well because a reference without a scheme comes straight from kNoScheme when the
    // base is a file address.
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
      // A reference that names a drive replaces the base's whole path; another one replaces only
      // its last segment.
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
      // Dots that end the path still leave a trailing slash: "/a/b/.." gives the segments "a" and
      // "", written "/a/". Before a slash nothing is added, since another segment follows.
      if (!slash()) segs.emplace_back();
    } else if (single_dot(buffer_)) {
      if (!slash()) segs.emplace_back();
    } else {
      // shorten_path knows only the colon form of a drive, so "C|" is stored as "C:".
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
  // Text gathered for the part at hand. It must be empty when a new part begins, except where
  // file_host leaves a drive letter in it for path().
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
  // Repaired only after the removal above, since taking out a tab can join two halves of a UTF-8
  // sequence.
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
  // Each segment brings its own slash, so a last empty segment shows as a trailing slash and no
  // segments give an empty path.
  for (const auto& s : segments_) out += "/" + s;
  return out;
}

std::string Url::bare_host() const {
  // Relies on host_ holding the brackets: "[::1]" gives "::1".
  if (host_kind_ == HostKind::kIpv6) return host_.substr(1, host_.size() - 2);
  return host_;
}

// Still empty when no port was given and default_port does not know the scheme, as with file.
std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

bool Url::special() const { return special_scheme(scheme_); }

}  // namespace tessivar::net
