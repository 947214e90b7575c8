#include "api/http/error_reply.hpp"

namespace tessivar::api {

ErrorReply error(std::uint16_t status, std::string_view code, std::string_view message) {
  return ErrorReply{status, std::string(code), std::string(message), std::nullopt};
}

ErrorReply error_owned(std::uint16_t status, std::string_view code, std::string message) {
  return ErrorReply{status, std::string(code), std::move(message), std::nullopt};
}

ErrorReply version_refusal() {
  ErrorReply e = error(426, "unsupported_api_version", "Update the app or the Engine.");
  e.extra = nlohmann::json{{"supported", {{"max", 1}, {"min", 1}}}};
  return e;
}

Reply internal_error() {
  return error(500, "internal", "The Engine could not handle this request.");
}

}  // namespace tessivar::api
