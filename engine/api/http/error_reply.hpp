// error_reply: the one error body every refusing route answers with,
// {"error":{"code","message"}} and a status, and its builders.
#pragma once

#include "api/http/message.hpp"
#include "base/failure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessivar::api {

struct ErrorReply {
  std::uint16_t status = 500;
  std::string code;
  std::string message;
  // Further keys inside the error object (only the version refusal has one).
  std::optional<nlohmann::json> extra;
};

// For fixed texts (in practice literals).
ErrorReply error(std::uint16_t status, std::string_view code, std::string_view message);
// For a message composed while the request is handled.
ErrorReply error_owned(std::uint16_t status, std::string_view code, std::string message);
// A failure's reply: its code and sentence, the status its kind maps to.
ErrorReply error_reply(const Failure& failure);
// The one table of statuses by kind (499: the caller left).
std::uint16_t failure_status(FailureKind kind);
// The kind of an error answered with `status`: that table read the other
// way, with the statuses no kind maps to (402, 410, 429, 502...) placed by
// what they say.
FailureKind failure_kind(std::uint16_t status);
// 426: the app speaks another API version.
ErrorReply version_refusal();

// Replies that the server gives when a handler fails in a way of its own.
Reply internal_error();

}  // namespace tessivar::api
