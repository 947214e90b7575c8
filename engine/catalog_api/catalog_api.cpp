/*
 * Keeps the catalog held in state.catalog current and answers requests from it. The background
 * loop and the POST route both go through refresh, which downloads the bytes, gives them to
 * catalog::install_bytes, records the check and then reports the outcome. A download that fails
 * skips the install, so the catalog in use stays. Both callers test for a key before calling
 * refresh, which does not test for one itself.
 */
#include "catalog_api/catalog_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "base/clock.hpp"
#include "base/test_hooks.hpp"
#include "files/log.hpp"
#include "json/record.hpp"
#include "net/body.hpp"
#include "net/http_client.hpp"
#include "release/release.hpp"
#include "runtime/events.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace tessivar::catalog_api {

namespace asio = boost::asio;
using Outcome = Result<catalog::InstallOutcome, Failure>;

namespace {

// The whole exchange, body included, ends within this.
constexpr std::chrono::seconds kCatalogFetchTimeout{20};
constexpr std::string_view kTooLarge = "The catalog file is too large.";

std::string catalog_address() { return test_hooks::build_url("CATALOG", catalog::published_address()); }

// Download failures share one kind and one code; only the message tells the causes apart.
Err<Failure> unreachable(std::string message) {
  return Err(Failure{FailureKind::unavailable, std::string(catalog::kCheckFailed), std::move(message)});
}

// The published file's bytes, or the user-facing reason there are none.
asio::awaitable<Result<std::string, Failure>> fetch(net::HttpClient& client, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  // The deadline is one point in time taken here, not a span that restarts with each step, so a
  // slow answer leaves less time for the body.
  auto body = co_await net::fetch_body(
      client, std::move(request), {std::chrono::steady_clock::now() + kCatalogFetchTimeout, catalog::kMaxCatalogBytes});
  if (body) co_return std::move(body).value();
  const net::BodyError& e = body.error();
  // A timeout gets its own wording, as in "Could not reach the model catalog: the request took
  // longer than 20 seconds". The status and size cases below do not use it, since there the answer
  // itself is the reason.
  std::string why = e.timed_out
                        ? "the request took longer than " + std::to_string(kCatalogFetchTimeout.count()) + " seconds"
                        : e.message;
  switch (e.fault) {
    case net::BodyFault::kNoAnswer: co_return unreachable("Could not reach the model catalog: " + why);
    case net::BodyFault::kStatus: co_return unreachable("The model catalog answered " + e.message + ".");
    case net::BodyFault::kTooLarge: co_return unreachable(std::string(kTooLarge));
    // Leaves the switch for the return below, which also gives an answer for a fault value that
    // has no case.
    case net::BodyFault::kBody: break;
  }
  co_return unreachable("Could not download the model catalog: " + why);
}

void report(api::AppState& state, const Outcome& outcome) {
  if (!outcome) {
    // The version is read from the catalog after the failed attempt, so the log names the one
    // still in use.
    main::log("model catalog: check failed, keeping version " +
              std::to_string(catalog::snapshot(*state.catalog)->version) + ": " + outcome.error().message);
    return;
  }
  // A successful check that replaced nothing ends here, with no log line and no event.
  if (outcome->kind != catalog::InstallOutcome::Kind::Replaced) return;
  main::log("model catalog: version " + std::to_string(outcome->version) + " is now in use");
  runtime::publish(state.events, "catalog.changed", nlohmann::json{{"version", outcome->version}});
}

nlohmann::json catalog_value(const catalog::Catalog& catalog, const catalog::CatalogStatus& status) {
  nlohmann::json value = json::to_value(catalog);
  // Added to the catalog's own object, so a catalog field named "status" would be overwritten.
  value["status"] = status_value(status);
  return value;
}

asio::awaitable<api::Reply> get_catalog(api::AppState& state, const api::Caller&, api::Request&) {
  auto catalog = catalog::snapshot(*state.catalog);
  co_return api::json_reply(catalog_value(*catalog, catalog::status(*state.catalog)));
}

asio::awaitable<api::Reply> post_refresh(api::AppState& state, const api::Caller&, api::Request&) {
  // Refused before any request goes out. The background task makes the same test and stops.
  if (!state.catalog->key()) {
    co_return api::error(409, "catalog_not_updatable", "This Engine build keeps the catalog it came with.");
  }
  auto outcome = co_await refresh(state);
  if (!outcome) co_return api::error_owned(502, outcome.error().code, std::move(outcome).error().message);
  co_return api::json_reply(nlohmann::json{{"status", status_value(catalog::status(*state.catalog))}});
}

}  // namespace

nlohmann::json status_value(const catalog::CatalogStatus& status) { return records::catalog_status_value(status); }

asio::awaitable<Outcome> refresh(api::AppState& state) {
  auto client = release::http_client(co_await asio::this_coro::executor);
  if (!client) co_return unreachable(std::move(client).error());

  auto body = co_await fetch(*client, catalog_address());
  // From here on nothing waits: an abandoned refresh has stopped by now.
  Outcome outcome = body ? catalog::install_bytes(*state.catalog, *body, catalog::CatalogSource::Remote)
                         : Outcome(Err(std::move(body).error()));
  // Runs after success and failure alike, with no error text on success. It comes before report,
  // so an app that answers the event by asking for the catalog finds this check already recorded.
  catalog::record_check(*state.catalog, clock::unix_ms(),
                        outcome ? std::nullopt : std::optional<std::string>(outcome.error().message));
  report(state, outcome);
  co_return outcome;
}

// The shared pointer is held by value, so the coroutine itself keeps the state alive through the
// long waits.
asio::awaitable<void> refresh_task(std::shared_ptr<api::AppState> state, RefreshTiming timing) {
  if (!state->catalog->key()) {
    main::log("model catalog: this build has no catalog key; using the built-in catalog");
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timing.first);
  co_await timer.async_wait(asio::use_awaitable);
  // The loop has no exit of its own: a cancelled timer wait throws out of the co_await and ends
  // the task. A failed refresh does not end it, because the outcome is dropped.
  for (;;) {
    (void)co_await refresh(*state);
    // Set only once the refresh is over, so this loop never overlaps its own runs: a refresh of 20
    // seconds puts the next one 6 hours and 20 seconds after its start. A refresh through the
    // route does not move this timer.
    timer.expires_after(timing.every);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void register_routes(api::Router& router) {
  router.get("/engine/v1/catalog", get_catalog);
  router.post("/engine/v1/catalog/refresh", post_refresh).access(api::hub_only());
}

}  // namespace tessivar::catalog_api
