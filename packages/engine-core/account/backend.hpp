// account/backend: the one authorised exchange with the maker's backend.
// Owns the bearer token's use, the address rule (base address and path
// joined as they are), the JSON body both ways, and the failure texts every
// caller shares; each caller brings its own time limit and signed-out text.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::account {

class AccountStore;

inline constexpr std::string_view kUnreachable = "Could not reach Tessivar: ";

struct BackendAnswer {
  int status = 0;
  nlohmann::json body;  // null when empty, not JSON or cut off
};

struct BackendCall {
  std::chrono::milliseconds limit;  // the whole exchange, body included
  std::string_view signed_out;      // the failure text when nobody is signed in
  // Sent beside the token.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // The whole address, for services that join the base address in a way of
  // their own; none: the base address and the path as they are.
  std::optional<std::string> url = std::nullopt;
};

// `path` starts with "/" and follows the backend's address unchanged. Every
// status is an answer; the error is a text for the user: `signed_out`, the
// token's own failure, or kUnreachable and the client's description. With
// nobody signed in or no token, nothing is sent.
boost::asio::awaitable<Result<BackendAnswer, std::string>> backend_request(AccountStore& account,
                                                                           std::string_view method,
                                                                           std::string_view path,
                                                                           std::optional<nlohmann::json> body,
                                                                           BackendCall call);

// The code word of a refusal: the body's "error" text, else, when
// `in_message`, the "error" text of an object "message".
std::optional<std::string> refusal_code(const nlohmann::json& body, bool in_message);

}  // namespace tessivar::account
