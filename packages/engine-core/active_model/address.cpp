/*
 * Screens a custom endpoint address in stages: its text is checked first, then its host is
 * resolved and the answers are compared with refused ranges, and a passing result can be kept for
 * a short time under the address it was asked for. Separately, an address is reduced to its origin
 * and matched against the account's approvals. Those approvals live in the shared Saved record,
 * which apply_access_answer replaces from the backend's reply. The two judgements are independent:
 * a vetted address may still lack approval.
 */
#include "active_model/address.hpp"

#include "active_model/state.hpp"
#include "base/test_hooks.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::active_model {
namespace {

constexpr std::string_view kFullAddress =
    "Enter the full address of an OpenAI-compatible API, for example https://api.openai.com/v1.";
constexpr std::string_view kHttpsOnly = "The address must start with https://, for example https://api.openai.com/v1.";
constexpr std::string_view kNoUserInfo = "Remove the user name and password from the address. Put the key in API key.";
// Ends in a space because check_endpoint_url joins kLocalAddressSentence to it.
constexpr std::string_view kNoIpHost = "Use the provider's web address, not an IP address. ";

// A custom endpoint is checked by name before it is saved, long before any
// lookup, so the reserved and private-use top-level names are refused by
// name; and a name without a dot never names a provider's API.
constexpr std::string_view kLocalSuffixes[] = {".lan",      ".home",      ".corp",       ".test",    ".arpa",
                                               ".local",    ".private",   ".invalid",    ".example", ".internal",
                                               ".intranet", ".localhost", ".localdomain"};
constexpr net::NameRules kLocalNames{true, {}, kLocalSuffixes};

// The ranges that reach this machine, a private or carrier network, the
// protocol-assignment block (its relays and translators sit on the local
// network), or are reserved for documentation and tests. The page fetch
// refuses multicast as well (see web_fetch/fetch.cpp): it follows addresses
// that pages and redirects hand it, where an endpoint is one address the
// user typed.
constexpr net::V4Range kRefusedV4[] = {
    {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},    {{100, 64, 0, 0}, 10},   {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12}, {{192, 0, 0, 0}, 24},    {{192, 0, 2, 0}, 24},
    {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
    {{240, 0, 0, 0}, 4},
};
// The second number counts leading bits, and bytes left out are zero. So {0xfe, 0x80} with 10
// covers fe80 to febf, {0xfe, 0xc0} with 10 covers fec0 to feff, and {0xfc} with 7 covers both fc
// and fd.
constexpr net::V6Range kRefusedV6[] = {
    {{0xfe, 0x80}, 10},              // link-local
    {{0xfe, 0xc0}, 10},              // site-local: deprecated, still routed locally
    {{0xfc}, 7},                     // unique local
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
};
constexpr net::AddressRules kRefused{kRefusedV4, kRefusedV6};

std::string trim_address(std::string_view address) {
  std::string_view t = utf8::trim_space(address);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

bool is_public_address(const IpAddress& address) { return net::is_public(address, kRefused); }

bool is_local_host_name(std::string_view host) { return net::is_local_name(host, kLocalNames); }

// The order of the tests decides which sentence the user sees when several rules are broken. On
// success the trimmed input comes back as typed, not a form rebuilt from the parsed URL.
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

// Runs the text rules itself, so a caller need not call check_endpoint_url first, and a refused
// text costs no name lookup.
Result<VettedAddress, std::string> vet_endpoint_address(std::string_view address, const Resolver& resolve) {
  auto checked = check_endpoint_url(address);
  if (!checked) return Err(std::move(checked).error());
  auto url = net::Url::parse(*checked);
  if (!url) return Err(std::string(kFullAddress));
  VettedAddress vetted{*checked, url->bare_host(), url->port_or_default().value_or(443), {}};
  // A test's stand-in for a provider: its name passed the name rules above,
  // and its double listens on this machine.
  if (test_hooks::public_test_host(vetted.host)) {
    vetted.resolved = {IpAddress::v4_of(127, 0, 0, 1)};
    return vetted;
  }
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

VettingCache::VettingCache(Clock clock) : clock_(std::move(clock)) {}

std::optional<VettedAddress> VettingCache::find(std::string_view address) {
  // The clock is a function supplied by the caller, so it is called before the mutex is taken.
  auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = kept_.find(std::string(address));
  if (it == kept_.end()) return std::nullopt;
  // The end time itself counts as expired: an answer kept at second 0 is served up to, but not at,
  // second 60.
  if (now >= it->second.until) {
    kept_.erase(it);
    return std::nullopt;
  }
  // Returns a copy, as a reference into the map could dangle once the lock is released and another
  // thread erases the entry.
  return it->second.vetted;
}

void VettingCache::keep(std::string_view address, VettedAddress vetted) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  // Expired entries are otherwise dropped only when find meets them, so a full map is swept here
  // before a live answer is given up. This keeps the map at kVettingCacheSize entries or fewer.
  if (kept_.size() >= kVettingCacheSize) {
    std::erase_if(kept_, [now](const auto& item) { return now >= item.second.until; });
    // Still full of live answers: the one nearest its end makes room.
    if (kept_.size() >= kVettingCacheSize) {
      auto soonest = std::min_element(kept_.begin(), kept_.end(),
                                      [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
      kept_.erase(soonest);
    }
  }
  kept_.insert_or_assign(std::string(address), Kept{std::move(vetted), now + kVettingLife});
}

std::optional<std::string> origin_of(std::string_view address) {
  auto url = net::Url::parse(utf8::trim_space(address));
  // "file" is excluded by name because it is a special scheme too, yet has no origin built from a
  // host.
  if (!url || !url->special() || url->scheme() == "file" || !url->has_host()) return std::nullopt;
  std::string origin = url->scheme() + "://" + url->host();
  if (url->port()) origin += ":" + std::to_string(*url->port());
  return origin;
}

// The account status must be "approved" before anything else counts. After that custom_any admits
// every address, and otherwise the origin must equal a listed one exactly; an address without an
// origin then fails.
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
    // An answer that is no object leaves any true but status empty, and origin_approved_in refuses
    // on the empty status first.
    any = true;
    if (a.is_object()) {
      if (auto it = a.find("status"); it != a.end() && it->is_string()) status = it->get<std::string>();
      auto endpoints = a.find("endpoints");
      if (auto it = a.find("anyEndpoint"); it != a.end() && it->is_boolean()) {
        any = it->get<bool>();
      } else {
        // Without a boolean "anyEndpoint", a missing "endpoints" member means every origin:
        // {"status":"approved"} admits all, while {"status":"approved","endpoints":[]} admits
        // none.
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
  // The answer is fully read before the change begins, so the change lock is not held while
  // parsing.
  Change change(state);
  Saved& saved = change.record();
  saved.custom_access = std::move(status);
  saved.custom_origins = std::move(origins);
  saved.custom_any = any;
  // Runs after the three fields are stored because origin_approved_in reads them. If the active
  // endpoint is missing or has lost its approval, the source falls back to Local, while the saved
  // endpoint is not deleted here.
  if (saved.source == ModelSource::Custom) {
    const CustomEndpoint* active = saved.active_custom ? find_endpoint(saved, *saved.active_custom) : nullptr;
    if (active == nullptr || !origin_approved_in(saved, active->base_url)) saved.source = ModelSource::Local;
  }
  normalize(saved);
  change.commit();
}

}  // namespace tessivar::active_model
