/*
 * Parses, prints and resolves IP addresses, and judges addresses and host names against the
 * caller's tables. is_public first settles the IPv6 forms that carry or hide an IPv4 address and
 * only then reads the IPv6 ranges. The name check does no lookup, so a name that passes it may
 * still resolve to a refused address; each address from system_resolve can be put to is_public.
 */
#include "net/address.hpp"

#include "base/ascii.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tessivar::net {
namespace {

bool has_prefix(const std::uint8_t* bytes, const std::uint8_t* prefix, unsigned bits) {
  for (unsigned i = 0; bits > 0; ++i) {
    unsigned take = std::min(bits, 8u);
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((bytes[i] & mask) != (prefix[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool public_v4(const std::uint8_t* b, const AddressRules& rules) {
  return std::none_of(rules.v4.begin(), rules.v4.end(),
                      [b](const V4Range& r) { return has_prefix(b, r.prefix.data(), r.bits); });
}

bool all_zero(const std::uint8_t* b, std::size_t n) {
  return std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; });
}

const std::uint8_t* embedded_v4(const std::array<std::uint8_t, 16>& b) {
  if (all_zero(b.data(), 10) && b[10] == 0xff && b[11] == 0xff) return b.data() + 12;
  if (all_zero(b.data(), 12)) return b.data() + 12;
  // The eight bytes not listed are zero, so the comparison covers the full 96 bits.
  static constexpr std::uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
  if (std::equal(b.begin(), b.begin() + 12, kNat64)) return b.data() + 12;
  // 6to4 keeps the IPv4 address right after its 16-bit prefix: 2002:7f00:1:: is judged as
  // 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return b.data() + 2;
  return nullptr;
}

// 64:ff9b:1::/48, the NAT64 prefix for local use: its translator is the
// local network's own and may map addresses as it likes, so no embedded
// address can be judged.
bool local_nat64(const std::array<std::uint8_t, 16>& b) {
  static constexpr std::uint8_t kLocalUse[6] = {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01};
  return std::equal(b.begin(), b.begin() + 6, kLocalUse);
}

}  // namespace

IpAddress IpAddress::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool is_public(const IpAddress& address, const AddressRules& rules) {
  const auto& b = address.bytes;
  if (!address.v6) return public_v4(b.data(), rules);
  if (local_nat64(b)) return false;
  if (const std::uint8_t* embedded = embedded_v4(b)) return public_v4(embedded, rules);
  return std::none_of(rules.v6.begin(), rules.v6.end(),
                      [&b](const V6Range& r) { return has_prefix(b.data(), r.prefix.data(), r.bits); });
}

bool is_local_name(std::string_view host, const NameRules& rules) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string name = ascii::lower(host);
  if (rules.dotless && name.find('.') == std::string::npos) return true;
  if (std::find(rules.names.begin(), rules.names.end(), name) != rules.names.end()) return true;
  // The leading dot keeps matches to whole labels: ".local" matches "printer.local" but neither
  // "mylocal" nor "local", which has to be among the whole names.
  return std::any_of(rules.suffixes.begin(), rules.suffixes.end(),
                     [&name](std::string_view suffix) { return name.ends_with(suffix); });
}

Result<std::vector<IpAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, as otherwise the resolver may list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return Err(std::string(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  std::vector<IpAddress> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // An IPv4 entry leaves its last twelve bytes zero, so equal addresses compare equal. The
    // resolver's order is kept.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

}  // namespace tessivar::net
