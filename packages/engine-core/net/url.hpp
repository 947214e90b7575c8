// net/url: web addresses parsed and serialized the way browsers do (the
// WHATWG URL rules): scheme and host normalisation, IDNA, IPv4/IPv6 literals,
// default ports, dot segments, percent-encoding and relative resolution.
// Every outbound address and every redirect target goes through here.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::net {

// Why a text is not an address. The texts of url_error_text are the ones the
// outbound guard shows after "Invalid address: ".
enum class UrlError {
  kEmptyHost,
  kIdna,
  kInvalidPort,
  kInvalidIpv4,
  kInvalidIpv6,
  kInvalidDomainCharacter,
  kRelativeWithoutBase,
  kRelativeWithCannotBeABaseBase,
  kSetHostOnCannotBeABase,
  kOverflow,
};
std::string_view url_error_text(UrlError e);

enum class HostKind { kNone, kDomain, kOpaque, kEmpty, kIpv4, kIpv6 };

class Url {
 public:
  // Parses `input` as an absolute address, or relative to `base` when given.
  static Result<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }  // without ':'
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::kNone; }
  // Serialized host: lower-case domain, dotted IPv4, IPv6 in brackets;
  // empty when there is none.
  const std::string& host() const { return host_; }
  // The host without IPv6 brackets, as a resolver or CURLOPT_RESOLVE wants it.
  std::string bare_host() const;
  std::optional<std::uint16_t> port() const { return port_; }  // absent when default
  std::optional<std::uint16_t> port_or_default() const;
  std::string path() const;  // serialized path ("/a/b", or the opaque path)
  const std::optional<std::string>& query() const { return query_; }      // without '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'
  bool special() const;
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

 private:
  friend class UrlParser;
  void serialize();

  std::string scheme_, username_, password_, host_;
  HostKind host_kind_ = HostKind::kNone;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> segments_;  // or one element: the opaque path
  std::optional<std::string> query_, fragment_;
  std::string href_;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21), none for others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace tessivar::net
