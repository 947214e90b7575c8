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

std::optional<ErrorReply> hub_only(const Caller& caller) {
  if (caller.app == "hub") return std::nullopt;
  return error(403, "hub_only", "Only Tessivar Hub can do this.");
}

std::optional<ErrorReply> darovo_only(const Caller& caller) {
  if (caller.app == "hub" || caller.app == "darovo") return std::nullopt;
  return error(403, "darovo_only", "Only Tessivar Darovo and the Hub can do this.");
}

Reply internal_error() {
  return error(500, "internal", "The Engine could not handle this request.");
}

}  // namespace tessivar::api
