// gateway/front: what every request of the gateway listener passes before an
// endpoint sees it (Host, origin, CORS, preflight, the route table), the
// gateway's own error body, the per-app origin rule, and the gate of a
// current registry for the signed-in account.
#pragma once

#include "api/http/message.hpp"
#include "records/api/gateway.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::gateway {

struct GatewayRecord;
class GatewayStore;

using records::gateway::Registry;
using records::gateway::RegistryApp;

inline constexpr std::size_t kBodyLimit = 4'194'304;

// Visible ASCII and tab: what a header value may hold and still be used.
bool gateway_visible(std::string_view text);

// The request's origin as the endpoints see it: trailing "/" removed;
// none when absent, empty, "null" or not visible text.
std::optional<std::string> cleaned_origin(const api::Request& req);

// {"error":{"code","message","type"}}, the type following from the status.
// A refusal of the request itself (4xx but 429, which passes) also says
// "x-should-retry: false": the same request would get the same answer.
api::Reply api_error(std::uint16_t status, std::string_view code, std::string_view message);
// The same body for an answer no retry can change, whatever its status: a
// failed or refused image job, which a client that retries 5xx answers
// would start again as one more billed job, and a chat refused until the
// user changes the model settings.
api::Reply final_error(std::uint16_t status, std::string_view code, std::string_view message);
// The 413 of a body over the limit or a broken body stream.
api::Reply too_large_error();
// The 404 of every path and method the gateway does not offer.
api::Reply not_found_error();

// With an origin that is a valid header value, sets
// access-control-allow-origin and vary; otherwise leaves the reply alone.
void cors_origin_headers(api::Reply& reply, const std::optional<std::string>& cors_origin);

// None when the app may be called from `origin` (the cleaned request
// origin, or none); else the 403 to answer.
std::optional<api::Reply> check_origin(const RegistryApp& app, const std::optional<std::string>& origin);

// The first app whose client id has the same bytes.
const RegistryApp* find_app(const std::vector<RegistryApp>& apps, std::string_view client_id);

struct CurrentRegistry {
  const Registry* registry = nullptr;  // valid while the lock is held
  std::string user_id;
};
// With the record locked: the registry of the signed-in account when it has
// not expired at `now_ms`, else the 503 to answer.
Result<CurrentRegistry, api::Reply> current_registry(const GatewayRecord& record, std::int64_t now_ms);
Result<CurrentRegistry, api::Reply> current_registry(const GatewayRecord& record);

// The request front, up to the body: a set `answer` is the reply (421, a
// preflight's, a bad body); otherwise `origin` is the cleaned request origin
// and `cors` the origin the reply's CORS headers name.
struct Front {
  std::optional<api::Reply> answer;
  std::optional<std::string> origin;
  std::optional<std::string> cors;
};
Front front(GatewayStore& store, std::uint16_t port, const api::Request& req);

// The route table, for a request the front let through: exact paths, GET
// and POST only. `docs` is the address the root reply names. Adds no CORS
// headers.
api::Reply route(const api::Request& req, std::string_view docs);

// The front, the route table, then CORS on the answer.
api::Reply dispatch(GatewayStore& store, std::uint16_t port, const api::Request& req, std::string_view docs);

}  // namespace tessivar::gateway
