// records/api/gateway: the gateway listener's request bodies, and the
// gateway's files in the apps folder of the home root (settings.json,
// grants.json, registry.json) with the signed app registry they carry and
// the rules by which they are read. The gateway reads its bodies itself and
// answers one that does not read in its own error form.
#pragma once

#include "base/result.hpp"
#include "json/instances.hpp"
#include "json/shape.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::records::gateway {

// ---- bodies of the gateway listener -----------------------------------------

struct ImageBody {
  std::optional<std::string> prompt;
  std::optional<std::uint32_t> n;   // 1 when absent
  std::optional<std::string> size;  // "<w>x<h>" or "auto"
  std::optional<std::string> response_format;
};
constexpr auto json_shape(const ImageBody*) {
  using T = ImageBody;
  return json::record<T>("ImageBody", json::field("prompt", &T::prompt), json::field("n", &T::n),
                         json::field("size", &T::size), json::field("response_format", &T::response_format));
}

struct AuthRequestBody {
  std::string client_id;
  std::optional<std::vector<std::string>> scopes;  // absent: the registered scopes
  std::string code_challenge;
  std::optional<std::string> code_challenge_method;  // absent counts as "S256"
};
constexpr auto json_shape(const AuthRequestBody*) {
  using T = AuthRequestBody;
  return json::record<T>("AuthRequestBody", json::field("client_id", &T::client_id), json::field("scopes", &T::scopes),
                         json::field("code_challenge", &T::code_challenge),
                         json::field("code_challenge_method", &T::code_challenge_method));
}

struct TokenBody {
  std::string grant_type;
  std::optional<std::string> request_id;
  std::optional<std::string> code_verifier;
  std::optional<std::string> client_id;
  std::optional<std::string> refresh_token;
};
constexpr auto json_shape(const TokenBody*) {
  using T = TokenBody;
  return json::record<T>("TokenBody", json::field("grant_type", &T::grant_type),
                         json::field("request_id", &T::request_id), json::field("code_verifier", &T::code_verifier),
                         json::field("client_id", &T::client_id), json::field("refresh_token", &T::refresh_token));
}

// ---- files ----------------------------------------------------------------------

// settings.json: the user's switch.
struct SettingsFile {
  bool enabled = false;
};
constexpr auto json_shape(const SettingsFile*) {
  return json::record<SettingsFile>("SettingsFile", json::field("enabled", &SettingsFile::enabled));
}

// A stored refresh token, by its hash.
struct RefreshEntry {
  std::string hash;
  std::int64_t exp = 0;  // Unix ms

  bool operator==(const RefreshEntry&) const = default;
};
constexpr auto json_shape(const RefreshEntry*) {
  return json::record<RefreshEntry>("RefreshEntry", json::field("hash", &RefreshEntry::hash),
                                    json::field("exp", &RefreshEntry::exp));
}

// What one user allowed one outside app.
struct Grant {
  std::vector<std::string> scopes;
  std::int64_t allowed_at = 0;               // Unix ms
  std::optional<std::int64_t> last_used_at;  // Unix ms; none before the first request
  std::string day;                           // UTC date of the last admitted request
  std::uint32_t requests_today = 0;
  std::vector<RefreshEntry> refresh;         // oldest first

  bool operator==(const Grant&) const = default;
};
constexpr auto json_shape(const Grant*) {
  return json::record<Grant>(
      "Grant", json::field("scopes", &Grant::scopes), json::field("allowedAt", &Grant::allowed_at),
      json::field("lastUsedAt", &Grant::last_used_at), json::field("day", &Grant::day),
      json::field("requestsToday", &Grant::requests_today), json::field("refresh", &Grant::refresh));
}

// user id -> (client id -> grant)
using Grants = std::map<std::string, std::map<std::string, Grant>>;

// grants.json.
struct GrantsFile {
  Grants users;
};
constexpr auto json_shape(const GrantsFile*) {
  return json::record<GrantsFile>("GrantsFile", json::field("users", &GrantsFile::users));
}

// One grant from its JSON text, by the rules grants.json is read with.
inline Result<Grant, json::Error> read_grant(std::string_view text) { return json::read<Grant>(text); }

// The limits of all gateway use under one registry.
struct RegistryLimits {
  std::uint32_t requests_per_minute = 0;
  std::uint32_t concurrent_chat = 0;
  std::uint32_t concurrent_images = 0;
  std::uint64_t max_tokens = 0;  // shown, not enforced
  std::uint64_t max_output_ceiling = 131072;
  std::uint64_t max_input_chars = 0;
  std::uint32_t images_per_request = 0;

  bool operator==(const RegistryLimits&) const = default;
};
constexpr auto json_shape(const RegistryLimits*) {
  using T = RegistryLimits;
  return json::record<T>(
      "RegistryLimits", json::field("requestsPerMinute", &T::requests_per_minute),
      json::field("concurrentChat", &T::concurrent_chat), json::field("concurrentImages", &T::concurrent_images),
      json::field("maxTokens", &T::max_tokens),
      json::field("maxOutputCeiling", &T::max_output_ceiling, json::has_default),
      json::field("maxInputChars", &T::max_input_chars), json::field("imagesPerRequest", &T::images_per_request));
}

// One outside app the user may connect.
struct RegistryApp {
  std::string client_id;
  std::string name;
  std::string purpose;
  std::string type;  // "web" apps must call from one of their origins
  std::vector<std::string> origins;
  std::vector<std::string> scopes;
  std::string access;
  std::optional<std::string> publisher;
  std::uint32_t revision = 0;
  std::optional<std::uint64_t> max_output_tokens;
  std::string logo_hash;

  bool operator==(const RegistryApp&) const = default;
};
constexpr auto json_shape(const RegistryApp*) {
  using T = RegistryApp;
  return json::record<T>("RegistryApp", json::field("clientId", &T::client_id), json::field("name", &T::name),
                         json::field("purpose", &T::purpose), json::field("type", &T::type),
                         json::field("origins", &T::origins), json::field("scopes", &T::scopes),
                         json::field("access", &T::access), json::field("publisher", &T::publisher),
                         json::field("revision", &T::revision), json::field("maxOutputTokens", &T::max_output_tokens),
                         json::field("logoHash", &T::logo_hash));
}

// The payload of the signed app registry, made by the backend for one user.
struct Registry {
  std::uint32_t v = 0;
  std::string user_id;
  std::int64_t issued_at = 0;   // Unix ms
  std::int64_t expires_at = 0;  // Unix ms
  RegistryLimits limits;
  std::vector<RegistryApp> apps;  // in the backend's order

  bool operator==(const Registry&) const = default;
};
constexpr auto json_shape(const Registry*) {
  using T = Registry;
  return json::record<T>("Registry", json::field("v", &T::v), json::field("userId", &T::user_id),
                         json::field("issuedAt", &T::issued_at), json::field("expiresAt", &T::expires_at),
                         json::field("limits", &T::limits), json::field("apps", &T::apps));
}

// registry.json and the hosted registry's answer: the payload exactly as
// signed (a Registry as JSON text, byte for byte), and its signature.
struct SignedRegistry {
  std::string payload;            // a Registry as JSON text
  std::optional<std::string> sig;  // standard Base64 of 64 bytes
};
constexpr auto json_shape(const SignedRegistry*) {
  return json::record<SignedRegistry>("SignedRegistry", json::field("payload", &SignedRegistry::payload),
                                      json::field("sig", &SignedRegistry::sig));
}

// ---- the gateway settings view of the engine's own routes --------------------

// One grant of the signed-in user, as the settings screen lists it.
struct GrantRow {
  std::string client_id;
  std::vector<std::string> scopes;
  std::int64_t allowed_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::uint32_t requests_today = 0;  // 0 when the grant's day is not today

  bool operator==(const GrantRow&) const = default;
};
constexpr auto json_shape(const GrantRow*) {
  using T = GrantRow;
  return json::record<T>("GrantRow", json::field("clientId", &T::client_id), json::field("scopes", &T::scopes),
                         json::field("allowedAt", &T::allowed_at), json::field("lastUsedAt", &T::last_used_at),
                         json::field("requestsToday", &T::requests_today));
}

// One open consent request, with the app fields of the view's registry
// (null when that registry does not list the app).
struct PendingRow {
  std::string request_id;
  std::string client_id;
  std::optional<std::string> name;
  std::optional<std::string> purpose;
  std::optional<std::string> type;
  std::optional<std::string> publisher;
  std::optional<std::string> access;
  std::optional<std::string> logo_hash;
  std::vector<std::string> scopes;
  std::string user_code;
  std::optional<std::string> origin;
  std::int64_t expires_at = 0;  // Unix ms

  bool operator==(const PendingRow&) const = default;
};
constexpr auto json_shape(const PendingRow*) {
  using T = PendingRow;
  return json::record<T>("PendingRow", json::field("requestId", &T::request_id), json::field("clientId", &T::client_id),
                         json::field("name", &T::name), json::field("purpose", &T::purpose),
                         json::field("type", &T::type), json::field("publisher", &T::publisher),
                         json::field("access", &T::access), json::field("logoHash", &T::logo_hash),
                         json::field("scopes", &T::scopes), json::field("userCode", &T::user_code),
                         json::field("origin", &T::origin), json::field("expiresAt", &T::expires_at));
}

// The reply of the engine's gateway routes, written compact in this order.
struct GatewayView {
  bool enabled = false;
  bool running = false;
  std::uint32_t port = 0;
  std::optional<std::string> error;
  std::optional<std::string> user_id;
  std::optional<Registry> registry;  // only the signed-in user's own
  std::optional<std::string> registry_error;
  std::vector<GrantRow> grants;
  std::vector<PendingRow> pending;
  std::vector<std::string> public_client_ids;
  bool is_signed = false;  // the build's registry key decodes

  bool operator==(const GatewayView&) const = default;
};
constexpr auto json_shape(const GatewayView*) {
  using T = GatewayView;
  return json::record<T>("GatewayView", json::field("enabled", &T::enabled), json::field("running", &T::running),
                         json::field("port", &T::port), json::field("error", &T::error),
                         json::field("userId", &T::user_id), json::field("registry", &T::registry),
                         json::field("registryError", &T::registry_error), json::field("grants", &T::grants),
                         json::field("pending", &T::pending), json::field("publicClientIds", &T::public_client_ids),
                         json::field("signed", &T::is_signed));
}

}  // namespace tessivar::records::gateway

TESSIVAR_JSON_DECLARE(tessivar::records::gateway::ImageBody);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::AuthRequestBody);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::TokenBody);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::SettingsFile);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::RefreshEntry);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::Grant);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::GrantsFile);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::RegistryLimits);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::RegistryApp);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::Registry);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::SignedRegistry);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::GrantRow);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::PendingRow);
TESSIVAR_JSON_DECLARE(tessivar::records::gateway::GatewayView);
