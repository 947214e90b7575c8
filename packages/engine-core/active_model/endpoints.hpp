// active_model/endpoints: the saved custom endpoints and their API keys.
// Keys live only in the credential store, one entry per origin, and a key
// is only ever sent to the origin it was stored for.
#pragma once

#include "active_model/saved.hpp"
#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::active_model {

class ModelState;

inline constexpr std::string_view kCredentialService = "Tessivar Engine";
inline constexpr std::string_view kKeyEntryPrefix = "custom-endpoint-key:";
// An older entry not tied to any origin; adopted at load by the one
// endpoint it can belong to, then removed.
inline constexpr std::string_view kFallbackKeyEntry = "custom-endpoint-key";

inline constexpr std::uint32_t kMinEndpointContext = 4096;
inline constexpr std::uint32_t kMaxEndpointContext = 1048576;
inline constexpr std::size_t kMaxEndpointModelBytes = 200;

inline constexpr std::string_view kNeedAccess = "Custom endpoints need approved access. Request it first.";
inline constexpr std::string_view kNotApproved =
    "This endpoint is not approved for your account. Each address needs its own approval: request it in "
    "Tessivar Hub > Settings > Models > Your API.";
inline constexpr std::string_view kEndpointGone = "This saved model no longer exists. Reload the list.";

// The per-origin key entry's user name, or none when the address has no origin.
std::optional<std::string> key_entry_for(std::string_view address);
std::optional<std::string> read_key(const ModelState& state, const std::optional<std::string>& entry);
std::optional<std::string> custom_endpoint_key(const ModelState& state, std::string_view address);

struct EndpointWithKey {
  CustomEndpoint endpoint;
  std::optional<std::string> key;
};
std::optional<EndpointWithKey> custom_endpoint_with_key(const ModelState& state, std::string_view id);

nlohmann::json custom_endpoint_view(const ModelState& state, const CustomEndpoint& endpoint);

struct SaveEndpointInput {
  std::optional<std::string> id;
  std::string base_url;
  std::string model;
  std::optional<std::uint32_t> context_length;
  std::optional<Protocol> protocol;
  std::optional<std::string> effort;
  std::optional<std::string> api_key;
  bool addon = false;
};

Result<std::string, std::string> save_custom_endpoint(ModelState& state, const SaveEndpointInput& input);
Status<std::string> use_custom_endpoint(ModelState& state, std::string_view id);
void remove_custom_endpoint(ModelState& state, std::string_view id);
void remove_all_custom_endpoints(ModelState& state);
void set_custom_in_account(ModelState& state, std::string_view id, bool flag);

// At load: moves a key in the fallback entry to the origin of the single
// endpoint (or else the active one) when that origin holds no key of its
// own, then removes the fallback entry.
void adopt_fallback_key(ModelState& state);

}  // namespace tessivar::active_model
