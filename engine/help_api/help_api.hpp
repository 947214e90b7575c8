// help_api: questions to the hosted help service and the user's remaining
// allowance. Adds the account's token and an anonymous, stable device id to
// each call, limits a question's size and turns the service's failures into
// the engine's error replies; the answers pass through unchanged.
#pragma once

#include "api/fwd.hpp"
#include "api/http/error_reply.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessivar::account {
class AccountStore;
}  // namespace tessivar::account

namespace tessivar::help_api {

inline constexpr std::string_view kQuotaPath = "/help/v1/quota";
inline constexpr std::string_view kAskPath = "/help/v1/ask";
inline constexpr std::chrono::seconds kQuotaLimit{20};
// Answers are written by a model, so they take longer than a lookup.
inline constexpr std::chrono::seconds kAskLimit{60};
inline constexpr std::size_t kMaxQuestionBytes = 65'536;
// Hashed before the machine identifier, so the service never learns the
// identifier itself. Changing it changes every installation's device id.
inline constexpr std::string_view kDeviceSalt = "tessivar-help1";
// In the home root, for machines whose identifier cannot be read.
inline constexpr std::string_view kDeviceFile = "help-device";

// GET /engine/v1/help/quota and POST /engine/v1/help/ask, open to every
// registered app.
void register_routes(api::Router& r);

// The signed-in account's access token, or the reply: 401 when nobody is
// signed in, 502 with the account layer's text when no token can be had.
boost::asio::awaitable<Result<std::string, api::ErrorReply>> help_token(account::AccountStore& account);

// The hosted answer (null when the body is not JSON or cannot be read) of a
// reply below 400, else the reply of the service's failure.
boost::asio::awaitable<Result<nlohmann::json, api::ErrorReply>> read_answer(
    Result<net::HttpStream, net::HttpError> sent);

// The error reply of a hosted status of 400 or more and its body.
api::ErrorReply help_error(int status, const nlohmann::json& answer);

// The device id: SHA-256 of the salt and the machine identifier (else the
// help-device file, else a new UUID written there), in lower-case hex. Made
// once per process; blocking on its first call.
const std::string& device_id(api::AppState& state);

}  // namespace tessivar::help_api
