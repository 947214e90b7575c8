#include "catalog_api/catalog_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "base/clock.hpp"
#include "base/test_hooks.hpp"
#include "files/log.hpp"
#include "json/record.hpp"
#include "net/http_client.hpp"
#include "release/release.hpp"
#include "runtime/deadline.hpp"
#include "runtime/events.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <optional>
#include <utility>

namespace tessivar::catalog_api {

namespace asio = boost::asio;
using Outcome = Result<catalog::InstallOutcome, std::string>;

namespace {

// The whole exchange, body included, ends within this.
constexpr std::chrono::seconds kRequestTimeout{20};
constexpr std::string_view kTooLarge = "The catalog file is too large.";

std::string catalog_address() { return test_hooks::build_url("CATALOG", catalog::published_address()); }

std::string_view reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(int code) {
  std::string digits = std::to_string(code);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return digits + " " + std::string(reason_phrase(code));
}

bool announces_too_much(const net::HttpHeaders& headers) {
  auto length = net::find_header(headers, "content-length");
  if (!length) return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == length->data() + length->size() && n > catalog::kMaxCatalogBytes;
}

// The published file's bytes, or the user-facing reason there are none.
asio::awaitable<Result<std::string, std::string>> fetch(net::HttpClient& client, std::string url) {
  const std::string timed_out = "the request took longer than " + std::to_string(kRequestTimeout.count()) + " seconds";
  auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  // A named request: GCC 12 mishandles a braced temporary passed by value
  // into a coroutine.
  net::HttpRequest request;
  request.url = std::move(url);
  auto opened = co_await runtime::before(deadline, client.open(std::move(request)));
  if (!opened) co_return Err("Could not reach the model catalog: " + timed_out);
  if (!*opened) co_return Err("Could not reach the model catalog: " + opened->error().message);
  net::HttpStream& stream = opened->value();
  if (stream.status() < 200 || stream.status() > 299) {
    co_return Err("The model catalog answered " + status_text(stream.status()) + ".");
  }
  if (announces_too_much(stream.headers())) co_return Err(std::string(kTooLarge));

  std::string body;
  for (;;) {
    auto chunk = co_await runtime::before(deadline, stream.read());
    if (!chunk) co_return Err("Could not download the model catalog: " + timed_out);
    if (!*chunk) co_return Err("Could not download the model catalog: " + chunk->error().message);
    if (!chunk->value()) break;
    body += *chunk->value();
    if (body.size() > catalog::kMaxCatalogBytes) co_return Err(std::string(kTooLarge));
  }
  co_return body;
}

void report(api::AppState& state, const Outcome& outcome) {
  if (!outcome) {
    main::log("model catalog: check failed, keeping version " + std::to_string(catalog::snapshot(*state.catalog)->version) +
              ": " + outcome.error());
    return;
  }
  if (outcome->kind != catalog::InstallOutcome::Kind::Replaced) return;
  main::log("model catalog: version " + std::to_string(outcome->version) + " is now in use");
  runtime::publish(state.events, "catalog.changed", nlohmann::json{{"version", outcome->version}});
}

nlohmann::json catalog_value(const catalog::Catalog& catalog, const catalog::CatalogStatus& status) {
  nlohmann::json value = json::to_value(catalog);
  value["status"] = status_value(status);
  return value;
}

asio::awaitable<api::Reply> get_catalog(api::AppState& state, const api::Caller&, api::Request&) {
  auto catalog = catalog::snapshot(*state.catalog);
  co_return api::json_reply(catalog_value(*catalog, catalog::status(*state.catalog)));
}

asio::awaitable<api::Reply> post_refresh(api::AppState& state, const api::Caller&, api::Request&) {
  if (!state.catalog->key()) {
    co_return api::error(409, "catalog_not_updatable", "This Engine build keeps the catalog it came with.");
  }
  auto outcome = co_await refresh(state);
  if (!outcome) co_return api::error_owned(502, "catalog_check_failed", std::move(outcome).error());
  co_return api::json_reply(nlohmann::json{{"status", status_value(catalog::status(*state.catalog))}});
}

}  // namespace

nlohmann::json status_value(const catalog::CatalogStatus& status) { return records::catalog_status_value(status); }

asio::awaitable<Outcome> refresh(api::AppState& state) {
  auto client = release::http_client(co_await asio::this_coro::executor);
  if (!client) co_return Err(std::move(client).error());

  auto body = co_await fetch(*client, catalog_address());
  // From here on nothing waits: an abandoned refresh has stopped by now.
  Outcome outcome = body ? catalog::install_bytes(*state.catalog, *body, catalog::CatalogSource::Remote)
                         : Outcome(Err(std::move(body).error()));
  catalog::record_check(*state.catalog, clock::unix_ms(),
                        outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
  report(state, outcome);
  co_return outcome;
}

asio::awaitable<void> refresh_task(std::shared_ptr<api::AppState> state, RefreshTiming timing) {
  if (!state->catalog->key()) {
    main::log("model catalog: this build has no catalog key; using the built-in catalog");
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timing.first);
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    (void)co_await refresh(*state);
    timer.expires_after(timing.every);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void register_routes(api::Router& router) {
  router.get("/engine/v1/catalog", get_catalog);
  router.post("/engine/v1/catalog/refresh", post_refresh).access(api::hub_only());
}

}  // namespace tessivar::catalog_api
