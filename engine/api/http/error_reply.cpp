/*
 * Builds the errors that routes and the guard refuse with, and maps failure kinds to statuses and
 * back. An ErrorReply stays plain data until Reply's converting constructor writes it as JSON and
 * calls failure_kind on its status, so the status picked here also decides the kind recorded on
 * the reply.
 */
#include "api/http/error_reply.hpp"

namespace tessivar::api {

ErrorReply error(std::uint16_t status, std::string_view code, std::string_view message) {
  return ErrorReply{status, std::string(code), std::string(message), std::nullopt};
}

ErrorReply error_owned(std::uint16_t status, std::string_view code, std::string message) {
  return ErrorReply{status, std::string(code), std::move(message), std::nullopt};
}

std::uint16_t failure_status(FailureKind kind) {
  switch (kind) {
    case FailureKind::cancelled: return 499;
    case FailureKind::not_found: return 404;
    case FailureKind::invalid: return 400;
    case FailureKind::refused: return 403;
    case FailureKind::conflict: return 409;
    case FailureKind::unavailable: return 503;
    case FailureKind::io:
    case FailureKind::internal: return 500;
  }
  return 500;
}

// Not an exact inverse: an io failure goes out as 500 and reads back as internal. Unlisted
// statuses split at 500, so 422 gives invalid and 501 internal.
FailureKind failure_kind(std::uint16_t status) {
  switch (status) {
    case 499: return FailureKind::cancelled;
    case 404:
    case 410: return FailureKind::not_found;
    case 401:
    case 402:
    case 403:
    case 426:
    case 429: return FailureKind::refused;
    case 409: return FailureKind::conflict;
    case 502:
    case 503:
    case 504: return FailureKind::unavailable;
    default: return status >= 500 ? FailureKind::internal : FailureKind::invalid;
  }
}

ErrorReply error_reply(const Failure& failure) {
  return ErrorReply{failure_status(failure.kind), failure.code, failure.message, std::nullopt};
}

ErrorReply version_refusal() {
  ErrorReply e = error(426, "unsupported_api_version", "Update the app or the Engine.");
  // Must agree with api_version_ok in the guard, which accepts only 1.
  e.extra = nlohmann::json{{"supported", {{"max", 1}, {"min", 1}}}};
  return e;
}

Reply internal_error() { return error(500, "internal", "The Engine could not handle this request."); }

}  // namespace tessivar::api
