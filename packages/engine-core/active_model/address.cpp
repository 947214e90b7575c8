#include "active_model/address.hpp"

#include "active_model/state.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tessivar::active_model {
namespace {

constexpr std::string_view kFullAddress =
    "Enter the full address of an OpenAI-compatible API, for example https://api.openai.com/v1.";
constexpr std::string_view kHttpsOnly = "The address must start with https://, for example https://api.openai.com/v1.";
constexpr std::string_view kNoUserInfo = "Remove the user name and password from the address. Put the key in API key.";
constexpr std::string_view kNoIpHost = "Use the provider's web address, not an IP address. ";

constexpr std::string_view kLocalWords[] = {"lan",     "home",    "corp",     "test",     "arpa",
                                            "local",   "private", "invalid",  "example",  "internal",
                                            "intranet", "localhost", "localdomain"};

struct V4Range {
  std::uint32_t base;
  unsigned bits;
};
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr V4Range kRefusedV4[] = {
    {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},    {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12}, {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24}, {v4(240, 0, 0, 0), 4},
};

bool public_v4(const std::uint8_t* b) {
  std::uint32_t a = v4(b[0], b[1], b[2], b[3]);
  return std::none_of(std::begin(kRefusedV4), std::end(kRefusedV4), [a](const V4Range& r) {
    std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    return (a & mask) == r.base;
  });
}

bool all_zero(const std::uint8_t* b, std::size_t n) {
  return std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; });
}

// IPv6 forms that carry an IPv4 address a connection may reach: mapped
// (::ffff:0:0/96), IPv4-compatible (::/96), NAT64 (64:ff9b::/96) and 6to4
// (2002::/16). They are judged by that IPv4 address.
const std::uint8_t* embedded_v4(const std::array<std::uint8_t, 16>& b) {
  if (all_zero(b.data(), 10) && b[10] == 0xff && b[11] == 0xff) return b.data() + 12;
  if (all_zero(b.data(), 12)) return b.data() + 12;
  static constexpr std::uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
  if (std::equal(b.begin(), b.begin() + 12, kNat64)) return b.data() + 12;
  if (b[0] == 0x20 && b[1] == 0x02) return b.data() + 2;
  return nullptr;
}

std::string trim_address(std::string_view address) {
  std::string_view t = utf8::trim_space(address);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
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

bool is_public_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return public_v4(b.data());
  if (const std::uint8_t* embedded = embedded_v4(b)) return public_v4(embedded);
  if ((b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] & 0xfe) == 0xfc) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
  return true;
}

bool is_local_host_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return true;
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return true;
  std::string_view last = std::string_view(name).substr(dot + 1);
  return std::find(std::begin(kLocalWords), std::end(kLocalWords), last) != std::end(kLocalWords);
}

Result<std::string, std::string> check_endpoint_url(std::string_view address) {
  std::string checked = trim_address(address);
  auto url = net::Url::parse(checked);
  if (!url) return Err(std::string(kFullAddress));
  if (url->scheme() != "https") return Err(std::string(kHttpsOnly));
  if (url->has_credentials()) return Err(std::string(kNoUserInfo));
  if (!url->has_host() || url->host().empty()) return Err(std::string(kFullAddress));
  if (url->host_kind() == net::HostKind::kIpv4 || url->host_kind() == net::HostKind::kIpv6)
    return Err(std::string(kNoIpHost) + std::string(kLocalAddressSentence));
  if (is_local_host_name(url->host())) return Err(std::string(kLocalAddressSentence));
  return checked;
}

Result<std::vector<IpAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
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
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

Result<VettedAddress, std::string> vet_endpoint_address(std::string_view address, const Resolver& resolve) {
  auto checked = check_endpoint_url(address);
  if (!checked) return Err(std::move(checked).error());
  auto url = net::Url::parse(*checked);
  if (!url) return Err(std::string(kFullAddress));
  VettedAddress vetted{*checked, url->bare_host(), url->port_or_default().value_or(443), {}};
  auto resolved = resolve(vetted.host, vetted.port);
  if (!resolved) return Err("Could not find " + url->host() + ": " + resolved.error());
  for (const IpAddress& ip : *resolved) {
    if (!is_public_address(ip))
      return Err(url->host() + " points to a local or network address (" + ip.text() + "). " +
                 std::string(kLocalAddressSentence));
  }
  vetted.resolved = std::move(*resolved);
  return vetted;
}

std::optional<std::string> origin_of(std::string_view address) {
  auto url = net::Url::parse(utf8::trim_space(address));
  if (!url || !url->special() || url->scheme() == "file" || !url->has_host()) return std::nullopt;
  std::string origin = url->scheme() + "://" + url->host();
  if (url->port()) origin += ":" + std::to_string(*url->port());
  return origin;
}

bool origin_approved_in(const Saved& saved, std::string_view address) {
  if (saved.custom_access != "approved") return false;
  if (saved.custom_any) return true;
  auto origin = origin_of(address);
  if (!origin) return false;
  return std::find(saved.custom_origins.begin(), saved.custom_origins.end(), *origin) != saved.custom_origins.end();
}

bool origin_approved(const ModelState& state, std::string_view address) {
  return state.read([&](const Saved& s) { return origin_approved_in(s, address); });
}

void apply_access_answer(ModelState& state, const std::optional<nlohmann::json>& answer) {
  std::optional<std::string> status;
  bool any = false;
  std::vector<std::string> origins;
  if (answer) {
    const nlohmann::json& a = *answer;
    any = true;
    if (a.is_object()) {
      if (auto it = a.find("status"); it != a.end() && it->is_string()) status = it->get<std::string>();
      auto endpoints = a.find("endpoints");
      if (auto it = a.find("anyEndpoint"); it != a.end() && it->is_boolean()) {
        any = it->get<bool>();
      } else {
        any = endpoints == a.end();
      }
      if (endpoints != a.end() && endpoints->is_array()) {
        for (const auto& e : *endpoints) {
          if (!e.is_object()) continue;
          auto s = e.find("status");
          auto o = e.find("origin");
          if (s == e.end() || !s->is_string() || *s != "approved") continue;
          if (o == e.end() || !o->is_string()) continue;
          origins.push_back(o->get<std::string>());
        }
      }
    }
  }
  Change change(state);
  Saved& saved = change.record();
  saved.custom_access = std::move(status);
  saved.custom_origins = std::move(origins);
  saved.custom_any = any;
  if (saved.source == ModelSource::Custom) {
    const CustomEndpoint* active = saved.active_custom ? find_endpoint(saved, *saved.active_custom) : nullptr;
    if (active == nullptr || !origin_approved_in(saved, active->base_url)) saved.source = ModelSource::Local;
  }
  normalize(saved);
  change.commit();
}

}  // namespace tessivar::active_model
