// catalog_api: keeps the model catalog up to date and shows it to the apps.
// Owns the refresh (fetch from the release host, install, status, log,
// event), the background task that runs it, and the two catalog routes.
#pragma once

#include "api/fwd.hpp"
#include "base/result.hpp"
#include "catalog/catalog.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tessivar::catalog_api {

struct RefreshTiming {
  std::chrono::milliseconds first{std::chrono::seconds(3)};  // after the task starts
  std::chrono::milliseconds every{std::chrono::hours(6)};    // after each refresh ends
};

// One refresh with all its effects: the status, a log line, and the
// "catalog.changed" event when a newer catalog came into use.
boost::asio::awaitable<Result<catalog::InstallOutcome, Failure>> refresh(api::AppState& state);

// The background task; in a build without a verification key it says so
// in the log and ends at once.
boost::asio::awaitable<void> refresh_task(std::shared_ptr<api::AppState> state, RefreshTiming timing = {});

// The catalog status object of both routes.
nlohmann::json status_value(const catalog::CatalogStatus& status);

// GET /engine/v1/catalog and POST /engine/v1/catalog/refresh.
void register_routes(api::Router& router);

}  // namespace tessivar::catalog_api
