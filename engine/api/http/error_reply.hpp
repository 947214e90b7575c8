// error_reply: the one error body every refusing route answers with,
// {"error":{"code","message"}} and a status, and its builders.
#pragma once

#include "api/http/message.hpp"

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
// 426: the app speaks another API version.
ErrorReply version_refusal();

// Replies that the server gives when a handler fails in a way of its own.
Reply internal_error();

}  // namespace tessivar::api
