// catalog_api/hosted_catalog: the list of hosted models (Tessivar Models) from the
// maker's backend, reduced to the open flag and the entries with their
// choice texts, and the engine's cached copy of it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace tessivar::catalog_api {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kFreshFor{600};   // after a good answer
inline constexpr std::chrono::seconds kHoldFor{60};     // after a failure
inline constexpr std::chrono::seconds kRequestTimeout{3};

// The last hosted list and until when it is fresh. One per engine, empty at
// start-up; the lock is held only to read or store, never over a request.
class HostedCache {
 public:
  // `now` lets tests move time on without waiting.
  explicit HostedCache(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

 private:
  friend boost::asio::awaitable<nlohmann::json> models(HostedCache& cache, std::string_view backend);
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::optional<nlohmann::json> list_;
  std::optional<Clock::time_point> fresh_until_;
};

// {"models": [...], "open": bool}. Never fails: a backend that cannot be
// had is answered from the cache, else with the closed empty list.
boost::asio::awaitable<nlohmann::json> models(HostedCache& cache, std::string_view backend);

// One element of the backend's "models" as a hosted entry: an object with a
// string "id", kept whole, "choice" set to "tessivar:<id>"; else nullopt.
std::optional<nlohmann::json> next_hosted_model(const nlohmann::json& element);

// The hosted list built from a backend's reply body that read as JSON.
nlohmann::json hosted_list(const nlohmann::json& body);

}  // namespace tessivar::catalog_api
