// guard: the checks every request of the main listener passes before any
// handler, in a fixed order (activity, one Host and one Authorization field,
// Host, preflight, open paths, API version, client secret, caller), and the
// CORS headers of the way out.
#pragma once

#include "api/http/message.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessivar::clients {
class ClientRegistry;
}
namespace tessivar::runtime {
class Lifecycle;
}

namespace tessivar::api {

// What the guard reads: the bound port for the Host check, the client
// registry for the secret, and the lifecycle every request marks.
struct GuardContext {
  std::uint16_t port = 0;
  std::shared_ptr<clients::ClientRegistry> clients;
  std::shared_ptr<runtime::Lifecycle> lifecycle;
};

inline constexpr std::string_view kCorsAllowHeaders =
    "authorization, content-type, x-engine-api, x-engine-app, x-engine-run, x-engine-label, "
    "x-engine-model, x-engine-effort, x-engine-priority, x-engine-task";
inline constexpr std::string_view kCorsAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";

struct GuardResult {
  // Set when the guard answers itself; CORS headers are already on it.
  std::optional<Reply> answer;
  // The request's first Origin, for the CORS headers of the reply.
  std::optional<std::string> origin;
};

// Runs the checks; on a pass the request carries its Caller (unless the
// path is open) and the caller runs the route, then applies cors_headers.
GuardResult guard(const GuardContext& context, Request& req);

// With an origin, sets the four CORS headers, replacing any handler values.
void cors_headers(Reply& reply, const std::optional<std::string>& origin);

}  // namespace tessivar::api
