// pallex_api/images: single images for other features of the engine (the
// gateway, Darovo's image route, the agent image). Owns the wait on one
// queued image job, the library item of the image it made with the reasons
// there is none, the mapping of a failed job's code to the few codes those
// callers report, and the pick of the hosted image model by quality.
#pragma once

#include "base/result.hpp"
#include "library/item.hpp"
#include "pallex_api/jobs.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tessivar::pallex_api {

// Queues the image job on behalf of `app` and waits, without a time limit,
// until it has ended: "done", "error" or "cancelled". The message of a full
// queue or of a waiter closed unanswered otherwise. A caller that stops
// waiting leaves the job to run and end as any other.
boost::asio::awaitable<Result<CreationJob, std::string>> make_image(api::AppState& state, std::string app,
                                                                    JobRequest request);

// "quota_exceeded", "image_unavailable", "sign_in_required" or
// "image_failed", by a failed job's code compared exactly.
std::string image_error_code(const std::optional<std::string>& code);

// Why an image job gave no library item. The callers answer the four with
// statuses of their own; the code and message are the same for all.
enum class ImageFault {
  kNoResult,       // the queue was full, or the wait closed unanswered
  kCancelledHere,  // taken out of the queue on this computer
  kRunFailed,      // the run failed: the job's code mapped, its text
  kNoItem,         // done, but no item, or its first item is not in the library
};
struct ImageError {
  ImageFault fault;
  std::string code;
  std::string message;
};

// make_image, then the first item of the done job, looked up in the library
// on the blocking pool. The other items, if any, are left alone.
boost::asio::awaitable<Result<library::LibraryItem, ImageError>> make_library_image(api::AppState& state,
                                                                                    std::string app,
                                                                                    JobRequest request);

enum class ImageQuality { Fast, Best };
// Best only for exactly "best".
ImageQuality image_quality(const std::optional<std::string>& word);

// Among the featured image models cheapest first (unpriced last): the first
// for Fast; "flux-3", else the last, for Best. A copy of the entry; nothing
// when the list has no featured image model.
std::optional<nlohmann::json> pick_image_model(const nlohmann::json& list, ImageQuality quality);

}  // namespace tessivar::pallex_api
