// net/address: whether an IP address or a host name is this computer or a
// local network. Owns IpAddress, the two rules (refused address ranges,
// local names) and the system resolver. The rules read tables that each
// caller passes as data, because the features draw the line differently.
#pragma once

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::net {

// One IP address; IPv4 in the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // A numeric IPv4 or IPv6 address without brackets.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;  // dotted IPv4, compressed IPv6 without brackets
  bool operator==(const IpAddress&) const = default;
};

// The addresses whose first `bits` bits are those of `prefix`.
struct V4Range {
  std::array<std::uint8_t, 4> prefix;
  unsigned bits;
};
struct V6Range {
  std::array<std::uint8_t, 16> prefix;
  unsigned bits;
};

// The ranges a feature refuses.
struct AddressRules {
  std::span<const V4Range> v4;
  std::span<const V6Range> v6;
};

// Outside every refused range. IPv6 forms that carry an IPv4 address a
// connection may reach (mapped ::ffff:0:0/96, compatible ::/96, NAT64
// 64:ff9b::/96, 6to4 2002::/16) are judged by that address; the local-use
// NAT64 prefix 64:ff9b:1::/48 is never public, whatever the tables say.
bool is_public(const IpAddress& address, const AddressRules& rules);

// The host names a feature refuses by name alone.
struct NameRules {
  bool dotless = false;                        // a name without a dot (the empty one too)
  std::span<const std::string_view> names;     // whole names
  std::span<const std::string_view> suffixes;  // names below these, each given with its leading "."
};

// Case is folded and trailing dots dropped before the tables are read.
bool is_local_name(std::string_view host, const NameRules& rules);

// getaddrinfo for host and port, each address once, or the resolver's error
// text. Blocks: callers run it on the blocking pool.
Result<std::vector<IpAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port);

}  // namespace tessivar::net
