// active_model/address: which custom endpoint addresses may be used. Owns
// the address rules (https only, no IP hosts, no local names, no userinfo),
// the vetting of what a host resolves to, an address's origin, and the
// account's approval of origins as the backend last reported it.
#pragma once

#include "base/result.hpp"
#include "net/address.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessivar::active_model {

class ModelState;
struct Saved;

inline constexpr std::string_view kLocalAddressSentence =
    "Local and network addresses (localhost, 127.0.0.1, 192.168.x.x, .local) are not allowed. Use the "
    "provider's https address, for example https://api.openai.com/v1.";

using net::IpAddress;

// The address with white space and trailing "/" removed, or the message.
Result<std::string, std::string> check_endpoint_url(std::string_view address);
bool is_local_host_name(std::string_view host);
bool is_public_address(const IpAddress& address);

// The system resolver's answer for host and port, or its error text.
using Resolver =
    std::function<Result<std::vector<IpAddress>, std::string>(const std::string& host, std::uint16_t port)>;
// net::system_resolve blocks, so callers run it on the blocking pool.
using net::system_resolve;

// A vetted address: the checked text, its host and port, and the addresses
// the host resolved to. A later connection is pinned to these, so a second
// lookup cannot answer with a local address.
struct VettedAddress {
  std::string address;
  std::string host;
  std::uint16_t port = 443;
  std::vector<IpAddress> resolved;
};
// Blocks in the resolver: callers await it on the blocking pool
// (runtime::on_pool), holding no lock.
Result<VettedAddress, std::string> vet_endpoint_address(std::string_view address, const Resolver& resolve);

// Vetting answers by the address as given, so a request to an endpoint
// needs no name lookup (and no trip to the blocking pool) each time. The
// system resolver tells no record lifetime, so an answer is kept for
// kVettingLife at most, the bound of a usual DNS answer; only passing
// answers are kept, so a refusal or a failed lookup is asked again.
inline constexpr std::chrono::seconds kVettingLife{60};
inline constexpr std::size_t kVettingCacheSize = 256;

class VettingCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit VettingCache(Clock clock = std::chrono::steady_clock::now);

  std::optional<VettedAddress> find(std::string_view address);
  void keep(std::string_view address, VettedAddress vetted);

 private:
  struct Kept {
    VettedAddress vetted;
    std::chrono::steady_clock::time_point until;
  };
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;  // guarded by mutex_
};

// "https://host[:port]", or none when the address does not parse or has no
// host-based origin.
std::optional<std::string> origin_of(std::string_view address);

// The approval rule on one record.
bool origin_approved_in(const Saved& saved, std::string_view address);
bool origin_approved(const ModelState& state, std::string_view address);

// Stores the backend's access answer (none when nobody is signed in).
void apply_access_answer(ModelState& state, const std::optional<nlohmann::json>& answer);

}  // namespace tessivar::active_model
