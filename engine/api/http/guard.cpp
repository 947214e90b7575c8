#include "api/http/guard.hpp"

#include "api/http/error_reply.hpp"
#include "base/ascii.hpp"
#include "clients/clients.hpp"
#include "runtime/lifecycle.hpp"

#include <charconv>
#include <cstdint>

namespace tessivar::api {
namespace {

// Header values the guard reads must be visible ASCII, space or tab.
bool plain_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool host_names_engine(const std::string* host, std::uint16_t port) {
  if (host == nullptr || !plain_header_value(*host)) return false;
  std::string lower = ascii::lower(*host);
  std::string_view name = lower;
  if (!name.starts_with("127.0.0.1:") && !name.starts_with("localhost:")) return false;
  name.remove_prefix(10);  // both prefixes are 10 bytes
  return name == std::to_string(port);
}

// An optional single '+', then decimal digits that fit 32 bits, equal to 1.
bool api_version_ok(const std::string* v) {
  if (v == nullptr || !plain_header_value(*v)) return false;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint32_t n = 0;
  for (char c : s) {
    if (!ascii::is_digit(c)) return false;
    std::uint64_t next = std::uint64_t{n} * 10 + static_cast<std::uint64_t>(c - '0');
    if (next > UINT32_MAX) return false;
    n = static_cast<std::uint32_t>(next);
  }
  return n == 1;
}

std::optional<std::string_view> bearer_secret(const std::string* auth) {
  constexpr std::string_view kScheme = "Bearer ";
  if (auth == nullptr || !plain_header_value(*auth)) return std::nullopt;
  std::string_view s = *auth;
  if (s.size() < kScheme.size() || !s.starts_with(kScheme)) return std::nullopt;
  s = ascii::trim(s.substr(kScheme.size()));
  if (s.empty()) return std::nullopt;
  return s;
}

// Two Host fields leave open which host was meant, two Authorization
// fields which app is calling; each answer would hang on one reading.
std::optional<std::string_view> repeated_field(const Request& req) {
  int hosts = 0;
  int auths = 0;
  for (const auto& h : req.headers) {
    if (iequals(h.name, "host") && ++hosts == 2) return "Host";
    if (iequals(h.name, "authorization") && ++auths == 2) return "Authorization";
  }
  return std::nullopt;
}

bool is_open_path(Method method, std::string_view path) {
  if (path == "/engine/v1/ping" || path == "/engine/v1/auth/callback" || path == "/engine/v1/auth/signed-out") {
    return true;
  }
  return method == Method::Get && path.starts_with("/engine/v1/media/");
}

}  // namespace

void cors_headers(Reply& reply, const std::optional<std::string>& origin) {
  if (!origin) return;
  reply.set_header("access-control-allow-origin", *origin);
  reply.set_header("vary", "origin");
  reply.set_header("access-control-allow-headers", std::string(kCorsAllowHeaders));
  reply.set_header("access-control-allow-methods", std::string(kCorsAllowMethods));
}

GuardResult guard(const GuardContext& context, Request& req) {
  // A refused request is activity too: it shows some app is trying.
  context.lifecycle->mark_activity();

  GuardResult out;
  if (auto field = repeated_field(req)) {
    // Before every other check, and like the Host refusal without CORS.
    out.answer =
        Reply(error_owned(400, "invalid_request", "The request has more than one " + std::string(*field) + " field."));
    return out;
  }
  if (const std::string* origin = req.header("origin")) out.origin = *origin;

  if (!host_names_engine(req.header("host"), context.port)) {
    // Sent without CORS headers: a page that named another host learns nothing.
    out.answer = Reply(error_owned(421, "invalid_host",
                                   "Use http://127.0.0.1:" + std::to_string(context.port) + " to reach the Engine."));
    out.origin.reset();
    return out;
  }

  auto answer = [&](Reply r) {
    cors_headers(r, out.origin);
    out.answer = std::move(r);
    return std::move(out);
  };

  if (req.method == Method::Options) return answer(empty_reply(204));
  if (is_open_path(req.method, req.path)) return out;
  if (!api_version_ok(req.header("x-engine-api"))) return answer(version_refusal());

  auto secret = bearer_secret(req.header("authorization"));
  std::optional<std::string> app;
  if (secret) app = context.clients->app_for_secret(*secret);
  if (!app) return answer(error(401, "unauthorized", "Missing or unknown client secret."));

  req.caller = Caller{std::move(*app)};
  return out;
}

}  // namespace tessivar::api
