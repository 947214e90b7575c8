// gateway/consent: an outside app's request for the user's consent
// (POST /auth/request): the checks against the signed registry, the wait
// for a registry refresh that may bring an unknown app, the caps on open
// requests, the user code, and the OAuth-style error body of the token
// endpoint.
#pragma once

#include "api/http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::gateway {

class GatewayStore;

inline constexpr std::size_t kMaxOpenRequests = 10;
inline constexpr std::size_t kMaxOpenRequestsPerApp = 3;

// {"error": code, "error_description": message}.
api::Reply oauth_error(std::uint16_t status, std::string_view code, std::string_view message);

// The scopes as messages and answers show them.
std::string joined(const std::vector<std::string>& words, std::string_view gap);

// "XXX-XXX" from the 32 letters and digits that are not easily mistaken.
std::string user_code();

// POST /auth/request: opens a consent request and announces it with
// gateway.consent. `origin` is the cleaned request origin.
boost::asio::awaitable<api::Reply> auth_request(GatewayStore& store, std::optional<std::string> origin,
                                                std::string body);

}  // namespace tessivar::gateway
