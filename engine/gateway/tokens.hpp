// gateway/tokens: the token endpoint (POST /auth/token) and the minting of
// access and refresh tokens. A token's text leaves the engine only in the
// answer that hands it out; the state keeps its hash.
#pragma once

#include "api/http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::gateway {

struct GatewayRecord;
class GatewayStore;

inline constexpr std::string_view kAccessPrefix = "tsv_at_";
inline constexpr std::string_view kRefreshPrefix = "tsv_rt_";
inline constexpr std::int64_t kAccessLifeMs = 3'600'000;
inline constexpr std::int64_t kRefreshLifeMs = 2'592'000'000;  // thirty days
inline constexpr std::size_t kRefreshKept = 5;

// POST /auth/token: the consent exchange ("tessivar_request") and the
// refresh exchange ("refresh_token"). `origin` is the cleaned request origin;
// the body is JSON, or a form when `content_type` names one. A new pair is
// answered once the grant that holds it is on the disk.
boost::asio::awaitable<api::Reply> token_endpoint(GatewayStore& store, std::optional<std::string> origin,
                                                  std::string body, std::string content_type = {});

// With the record locked: a new pair for the user's app, the access token
// kept by its hash and the refresh token's hash added to the app's grant
// (made when missing). Returns the token answer; grants.json is the
// caller's to save.
nlohmann::json mint_tokens(GatewayRecord& record, std::int64_t now_ms, const std::string& user_id,
                           const std::string& client_id, const std::vector<std::string>& scopes);

// The prefix and the base64url text of 32 random bytes: 50 characters.
std::string new_token(std::string_view prefix);

// The verifier is 43 to 128 bytes and its base64url SHA-256 is the
// challenge, compared in constant time.
bool pkce_matches(std::string_view verifier, std::string_view challenge);

// The granted scopes, in order and with repeats, that the app still has.
std::vector<std::string> keep_granted_scopes(const std::vector<std::string>& granted,
                                             const std::vector<std::string>& app_scopes);

}  // namespace tessivar::gateway
