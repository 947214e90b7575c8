/*
 * Screens requests to the local gateway and supplies the checks and error replies its endpoints
 * share. dispatch shows the order: front tests the Host, cleans the origin and answers preflights,
 * route picks the reply, and the CORS headers go on last. A listed origin only earns CORS headers
 * here; whether a particular app may be called from it is decided later by check_origin. find_app
 * and current_registry return pointers into the registry, so their results must be used while the
 * record stays locked.
 */
#include "gateway/front.hpp"

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "gateway/state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tessivar::gateway {

namespace {

// The order matters: the named statuses come first, then whatever else is below 500 counts as the
// caller's error. So 413 and 421 give invalid_request_error, and 503 gives api_error.
std::string_view gateway_error_type(std::uint16_t status) {
  if (status == 401) return "authentication_error";
  if (status == 403) return "permission_error";
  if (status == 404) return "not_found_error";
  if (status == 429) return "rate_limit_error";
  if (status < 500) return "invalid_request_error";
  return "api_error";
}

// Asks whether any registered app lists this origin, because a preflight does not say which app it
// is for. The comparison is byte for byte.
bool registry_lists_origin(const std::optional<Registry>& registry, const std::string& origin) {
  if (!registry) return false;
  return std::any_of(registry->apps.begin(), registry->apps.end(), [&](const RegistryApp& app) {
    return std::find(app.origins.begin(), app.origins.end(), origin) != app.origins.end();
  });
}

// Two Host fields leave open which host was meant: neither is ours.
const std::string* only_host(const api::Request& req) {
  const std::string* found = nullptr;
  for (const api::Header& h : req.headers) {
    if (!ascii::iequals(h.name, "host")) continue;
    if (found != nullptr) return nullptr;
    found = &h.value;
  }
  return found;
}

// The port must be written out, so a bare "localhost" is refused, while "LOCALHOST" with the right
// port passes. A web page whose own domain resolves to this computer still sends that domain as
// Host and is turned away.
bool host_is_ours(const api::Request& req, std::uint16_t port) {
  const std::string* host = only_host(req);
  if (host == nullptr || !gateway_visible(*host)) return false;
  std::string lowered = ascii::lower(*host);
  std::string port_text = std::to_string(port);
  return lowered == "127.0.0.1:" + port_text || lowered == "localhost:" + port_text;
}

// Sets its CORS headers itself, since a reply already set in Front leaves dispatch before the
// usual CORS step. The 403 carries none, which makes the browser block the real request. Browsers
// may reuse the 204 for up to 600 seconds.
api::Reply preflight(const std::optional<std::string>& cors) {
  if (!cors) return api::empty_reply(403);
  api::Reply reply = api::empty_reply(204);
  reply.set_header("access-control-allow-methods", "GET, POST, OPTIONS");
  reply.set_header("access-control-allow-headers", "authorization, content-type");
  reply.set_header("access-control-max-age", "600");
  cors_origin_headers(reply, cors);
  return reply;
}

}  // namespace

// Control characters such as CR and LF, DEL and all bytes from 128 up fail. Empty text passes, so
// callers that need a value test for that themselves.
bool gateway_visible(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

std::optional<std::string> cleaned_origin(const api::Request& req) {
  const std::string* value = req.header("origin");
  if (value == nullptr || !gateway_visible(*value)) return std::nullopt;
  std::string_view origin = *value;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // Browsers send "null" for opaque origins, which identify no site. A value made only of slashes
  // is empty by now and also counts as no origin.
  if (origin.empty() || origin == "null") return std::nullopt;
  return std::string(origin);
}

api::Reply api_error(std::uint16_t status, std::string_view code, std::string_view message) {
  nlohmann::json body = {{"error", {{"code", code}, {"message", message}, {"type", gateway_error_type(status)}}}};
  api::Reply reply = api::json_reply(body, status);
  // The header the official clients read before their own retry rule.
  if (status >= 400 && status < 500 && status != 429) reply.set_header("x-should-retry", "false");
  return reply;
}

api::Reply final_error(std::uint16_t status, std::string_view code, std::string_view message) {
  api::Reply reply = api_error(status, code, message);
  reply.set_header("x-should-retry", "false");
  return reply;
}

api::Reply too_large_error() { return api_error(413, "request_too_large", "The request body is too large."); }

api::Reply not_found_error() {
  return api_error(404, "not_found",
                   "Tessivar offers only /v1/models, /v1/chat/completions and /v1/images/generations.");
}

void cors_origin_headers(api::Reply& reply, const std::optional<std::string>& cors_origin) {
  if (!cors_origin || cors_origin->empty() || !gateway_visible(*cors_origin)) return;
  reply.set_header("access-control-allow-origin", *cors_origin);
  // The reply differs by origin, so a cache must not hand one site's copy to another.
  reply.set_header("vary", "Origin");
}

std::optional<api::Reply> check_origin(const RegistryApp& app, const std::optional<std::string>& origin) {
  if (origin) {
    if (std::find(app.origins.begin(), app.origins.end(), *origin) != app.origins.end()) return std::nullopt;
    return api_error(
        403, "origin_not_allowed",
        *origin + " is not an allowed origin for " + app.name + ". Add it on the app page in your Tessivar account.");
  }
  // Browsers attach an Origin to cross-origin calls, so a web app without one is not calling from
  // its page. Other app types may have none, but if they send one it must be listed, as checked
  // above.
  if (app.type != "web") return std::nullopt;
  return api_error(403, "origin_not_allowed",
                   "A web app must call Tessivar from the browser, from one of its allowed origins.");
}

const RegistryApp* find_app(const std::vector<RegistryApp>& apps, std::string_view client_id) {
  auto it = std::find_if(apps.begin(), apps.end(), [&](const RegistryApp& a) { return a.client_id == client_id; });
  return it == apps.end() ? nullptr : &*it;
}

// The checks run from the cause the user can fix first: no sign-in, then no registry for this
// account, then an expired one. After an account switch the former account's registry counts as
// not loaded. A registry whose expires_at equals now_ms is still current.
Result<CurrentRegistry, api::Reply> current_registry(const GatewayRecord& record, std::int64_t now_ms) {
  if (!record.user_id) return Err(api_error(503, "not_signed_in", "Sign in to Tessivar Hub to let apps connect."));
  if (!record.registry || record.registry->user_id != *record.user_id) {
    return Err(api_error(503, "registry_unavailable",
                         "Tessivar could not load your app list yet. Check the connection and try again."));
  }
  if (record.registry->expires_at < now_ms) {
    return Err(api_error(503, "registry_expired", "Tessivar needs to go online to refresh your app list."));
  }
  // The registry is only pointed to, but the user id is copied and may be kept after the lock is
  // released.
  return CurrentRegistry{&*record.registry, *record.user_id};
}

Result<CurrentRegistry, api::Reply> current_registry(const GatewayRecord& record) {
  return current_registry(record, static_cast<std::int64_t>(clock::unix_ms()));
}

Front front(GatewayStore& store, std::uint16_t port, const api::Request& req) {
  Front f;
  // Tested before the origin is read, so a 421 never carries CORS headers.
  if (!host_is_ours(req, port)) {
    f.answer = api_error(421, "invalid_host", "Use http://127.0.0.1:48488 to reach Tessivar.");
    return f;
  }
  f.origin = cleaned_origin(req);
  if (f.origin) {
    bool listed = store.with([&](GatewayRecord& r) { return registry_lists_origin(r.registry, *f.origin); });
    // An unlisted origin stays in f.origin for the endpoint to judge; only cors remains empty, so
    // a browser page cannot read the reply.
    if (listed) f.cors = f.origin;
  }
  if (req.method == api::Method::Options) f.answer = preflight(f.cors);
  return f;
}

api::Reply route(const api::Request& req, std::string_view docs) {
  if (req.method == api::Method::Get && req.path == "/") {
    return api::json_reply({{"docs", docs}, {"name", "Tessivar local API"}});
  }
  return not_found_error();
}

api::Reply dispatch(GatewayStore& store, std::uint16_t port, const api::Request& req, std::string_view docs) {
  Front f = front(store, port, req);
  if (f.answer) return std::move(*f.answer);
  api::Reply reply = route(req, docs);
  cors_origin_headers(reply, f.cors);
  return reply;
}

}  // namespace tessivar::gateway
