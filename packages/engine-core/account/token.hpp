// account/token: the access token for the maker's backend. Hands out the
// cached token while it is fresh, else trades the stored refresh token for a
// new one at the identity service, one refresh at a time per engine.
#pragma once

#include "account/account.hpp"
#include "base/failure.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tessivar::account {

// Why there is no token. Signed out (nobody signed in, no refresh token, or
// it was refused): kind refused, code kTokenSignedOut, no sentence. Else the
// refresh failed (unavailable) or its wait was cancelled, under
// kTokenFailed with the sentence for the user.
inline constexpr std::string_view kTokenSignedOut = "signed_out";
inline constexpr std::string_view kTokenFailed = "token_failed";

// The token is cached this much shorter than the service says it lives,
// and this long when it says nothing usable (3600 s less the margin).
inline constexpr std::chrono::seconds kExpiryMargin{30};
inline constexpr std::chrono::seconds kDefaultTokenLife{3570};

boost::asio::awaitable<Result<std::string, Failure>> access_token(AccountStore& state);

// When a token from this token-endpoint answer is due: now + "expires_in"
// less the margin (not below now) when it is a whole number >= 0, else now
// + kDefaultTokenLife. A lifetime past any sensible bound is capped.
Clock::time_point token_expiry(Clock::time_point now, const nlohmann::json& answer);

// The text of member `key` when `answer` is an object holding a text there.
std::optional<std::string> answer_text(const nlohmann::json& answer, const char* key);

// POSTs `body` (compact JSON) to https://<domain>/oauth/token and parses
// the answer as JSON whatever its status. Failures are the user texts:
// "Could not reach the sign-in service: ..." or the decoding failure.
struct TokenAnswer {
  int status = 0;
  nlohmann::json body;
};
boost::asio::awaitable<Result<TokenAnswer, std::string>> post_token_request(AccountStore& state, std::string body);

}  // namespace tessivar::account
