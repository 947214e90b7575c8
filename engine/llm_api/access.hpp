// llm_api/access: the account's custom endpoint access as the maker's
// backend answers it, the one way this module calls that backend, the
// rate-limited refresh of the stored answer and the two access routes.
#pragma once

#include "account/backend.hpp"
#include "api/fwd.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::llm_api {

using AccessClock = std::chrono::steady_clock;

// An unforced refresh asks the backend again only this long after the last
// stored 200 answer.
inline constexpr std::chrono::seconds kAccessWindow{600};
inline constexpr std::chrono::seconds kBackendTimeout{20};
inline constexpr std::string_view kAccessPath = "/custom-endpoint/access";
// The refusal of the model source and custom endpoint routes to every app
// but the hub.
inline constexpr std::string_view kHubOnlyModels = "Change the model source in Tessivar Hub > Settings > Models.";

// When an access answer was last stored from a 200; empty at start-up.
class AccessCheck {
 public:
  // `now` lets tests move time on without waiting.
  explicit AccessCheck(std::function<AccessClock::time_point()> now = AccessClock::now) : now_(std::move(now)) {}

  void set_clock(std::function<AccessClock::time_point()> now);
  // True when a check lies less than the window back.
  bool recent() const;
  void stamp();

  // The limit of one backend exchange; tests shorten it.
  std::chrono::milliseconds timeout() const;
  void set_timeout(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::function<AccessClock::time_point()> now_;
  std::optional<AccessClock::time_point> checked_at_;
  std::chrono::milliseconds timeout_ = kBackendTimeout;
};

using BackendAnswer = account::BackendAnswer;

// account::backend_request with this module's limit (tests shorten it) and
// its signed-out text.
boost::asio::awaitable<Result<BackendAnswer, std::string>> backend_request(api::AppState& state,
                                                                           std::string_view method,
                                                                           std::string_view path,
                                                                           std::optional<nlohmann::json> body);

// Refreshes the stored access answer; unless `force`, not within the window
// of the last good check. Signed out, it clears the stored answer. Failures
// leave the stored answer as it is and reach nobody.
boost::asio::awaitable<void> refresh_custom_access(api::AppState& state, bool force);

// The code and message of a refused POST of the access request.
struct AccessRefusal {
  std::string code;
  std::string message;
};
AccessRefusal access_refusal(int status, const nlohmann::json& body);

}  // namespace tessivar::llm_api
