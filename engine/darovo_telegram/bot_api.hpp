// darovo_telegram/bot_api: the engine's side of the Telegram Bot API. Owns
// where the API is, the guarded client for it, one call with its answer
// handling and error texts, and the connections view with its change event.
// The bot token is an argument of every call and reaches nothing but the
// request path: no log line, error text, event or reply.
#pragma once

#include "api/fwd.hpp"
#include "base/result.hpp"
#include "darovo/telegram.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessivar::darovo_telegram {

inline constexpr std::chrono::milliseconds kCallLimit{std::chrono::seconds(40)};
inline constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;

inline constexpr std::string_view kNoAnswer = "Telegram did not answer: ";
inline constexpr std::string_view kUnexpectedAnswer = "Telegram sent an unexpected answer: ";
inline constexpr std::string_view kRefused = "Telegram refused the request.";

// code 0: no answer from Telegram was used.
struct BotApiError {
  std::uint16_t code = 0;
  std::string message;
};

// The flight runner hands the same address to the runner.
using darovo::telegram::api_base;
using darovo::telegram::kApiVariable;

// The guarded client (every redirect asked under the Telegram label), with
// `limit` over each whole request. No unguarded client stands in when it
// cannot be built: the calls then fail.
using BotClient = Result<net::HttpClient, net::HttpError>;
BotClient client(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit = kCallLimit);

// POST <base>/bot<token>/<method> with `body`; the answer's `result`, or
// null when it has none.
boost::asio::awaitable<Result<nlohmann::json, BotApiError>> call(BotClient& client, std::string token,
                                                                 std::string method, nlohmann::json body);

// {"telegram": the link state, or null when no bot is connected}.
nlohmann::json connections_view(const api::AppState& state);
// darovo.telegram.changed with the view as it is now.
void publish_changed(const api::AppState& state);

void register_routes(api::Router& router);

}  // namespace tessivar::darovo_telegram
