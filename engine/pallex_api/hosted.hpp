// pallex_api/hosted: the engine's client of the hosted creation service
// under the maker's backend. Owns the authorised general call, the cached
// list of creation models, the open voice list, the download of a finished
// result into a temporary file, the credits reply header, and what every
// caller does with the service's charges and refusals: the media label, the
// booking, the two events and the error reply that keeps the refusal.
#pragma once

#include "api/fwd.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessivar::pallex_api {

// A failed call to the service, and of a job run.
struct MediaError {
  std::string message;          // for the user
  std::optional<std::string> code;  // snake_case
  nlohmann::json detail;        // the service's error object of a refusal; null when none
};

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kCallLimit{60};
inline constexpr std::chrono::seconds kListLimit{20};
inline constexpr std::chrono::seconds kModelsFreshFor{60};
inline constexpr std::chrono::seconds kDownloadLimit{300};
// The largest result saved; one byte more is refused.
inline constexpr std::uint64_t kMaxResultBytes = 314'572'800;

inline constexpr std::string_view kSignedOut = "Sign in to Tessivar Hub to make images and videos.";
inline constexpr std::string_view kTooBig = "The result is too big to save.";
// Under the home root, beside the creation collections that the library
// scans and never among them.
inline constexpr std::string_view kDownloadFolder = "pallex/downloads";

// The last model list fetched and when. One per engine, empty at start-up;
// the lock is held only to read or store, never over a request.
class MediaModelCache {
 public:
  // `now` lets tests move time on without waiting.
  explicit MediaModelCache(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // The list when it was fetched less than kModelsFreshFor ago.
  std::optional<nlohmann::json> fresh() const;
  void store(nlohmann::json list);

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::optional<nlohmann::json> list_;
  Clock::time_point fetched_at_{};
};

// One authorised call; `path` starts with "/". A 2xx body that is not JSON
// is null. `app` goes along as x-tessivar-app.
boost::asio::awaitable<Result<nlohmann::json, MediaError>> hosted_request(api::AppState& state, std::string method,
                                                                          std::string path,
                                                                          std::optional<std::string> app,
                                                                          std::optional<nlohmann::json> body);

// The creation models, from the cache while it is fresh; only a list
// fetched whole is stored. Failures carry a message only.
boost::asio::awaitable<Result<nlohmann::json, MediaError>> hosted_models(api::AppState& state);

// An entry of the model list whose "featured" is exactly true.
bool is_featured(const nlohmann::json& entry);

// The voice list as the service gives it, never cached. A refusal's
// message names its status.
boost::asio::awaitable<Result<nlohmann::json, std::string>> hosted_voices(api::AppState& state);

// A downloaded result: its temporary file, removed when this goes.
class DownloadedFile {
 public:
  explicit DownloadedFile(std::filesystem::path path) : path_(std::move(path)) {}
  DownloadedFile(DownloadedFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DownloadedFile& operator=(DownloadedFile&& other) noexcept;
  DownloadedFile(const DownloadedFile&) = delete;
  ~DownloadedFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Streams the result at `address` into a file under kDownloadFolder, and
// stops as soon as more than kMaxResultBytes have come. Every host of the
// chain is put to the outbound guard. No failure leaves a file behind.
boost::asio::awaitable<Result<DownloadedFile, std::string>> download_result(api::AppState& state, std::string address);

// Sets "x-tessivar-credits", replacing an earlier one.
void put_credits_header(api::Reply& reply, std::string value);

// "media:<id>": a media model in the usage book and the events.
std::string media_label(std::string_view model_id);

// Books one request of `app` under `label` with no tokens and the
// milli-credits of the report's "credits" number (0 without one).
void record_media_credits(api::AppState& state, const std::string& app, const std::string& label,
                          const nlohmann::json& report);
// "hosted.usage" of a booked report: its credits, "source" and "included".
void publish_hosted_usage(api::AppState& state, const std::string& app, const std::string& label, double credits,
                          const nlohmann::json& report);
// "hosted.refused" with the service's error object.
void publish_hosted_refused(api::AppState& state, const std::string& app, const std::string& label,
                            const nlohmann::json& detail);

// An error reply whose error object keeps the members of `detail` (when it
// is an object) beside `code` and `message`, which win over its own.
api::ErrorReply detailed_error(std::uint16_t status, std::string code, std::string message,
                               const nlohmann::json& detail);

}  // namespace tessivar::pallex_api
