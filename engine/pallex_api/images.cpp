/*
 * Turns a queued image job into a result other parts of the engine can await. make_image queues
 * the job with the sender half of a waiter and waits on the receiver half; make_library_image
 * builds on it, sorting the ended job into one of four faults or fetching its first item from the
 * library. The code of a failed run passes through a fixed table. Picking a model is separate from
 * that path and depends on the list handed in.
 */
#include "pallex_api/images.hpp"

#include "api/app_state.hpp"
#include "json/members.hpp"
#include "library/operations.hpp"
#include "pallex_api/hosted.hpp"
#include "pallex_api/queue.hpp"
#include "records/api/sort_orders.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::pallex_api {

namespace {

constexpr std::string_view kImagesWaiting = "Too many images are waiting. Try again in a moment.";
constexpr std::string_view kImageCancelled = "The image was cancelled.";
constexpr std::string_view kImageCancelledHere = "The image was cancelled on this computer.";
constexpr std::string_view kImageNotMade = "The image could not be made.";
constexpr std::string_view kImageUnread = "The image was made but could not be read.";

struct CodeMapping {
  std::string_view job_code;
  std::string_view reported;
};
// A code without a row becomes "image_failed", so "sign_in_required" needs its row although it
// maps to itself. Keep the count in the type equal to the rows: a larger one leaves an empty row
// that would match an empty code.
constexpr std::array<CodeMapping, 7> kImageCodes{{
    {"usage_limit", "quota_exceeded"},
    {"too_many_jobs", "quota_exceeded"},
    {"insufficient_credits", "quota_exceeded"},
    {"media_paused", "image_unavailable"},
    {"media_not_open", "image_unavailable"},
    {"provider_unavailable", "image_unavailable"},
    {"sign_in_required", "sign_in_required"},
}};

bool is_featured_image(const nlohmann::json& entry) {
  const std::string* kind = json::string_member(entry, "kind");
  return kind != nullptr && *kind == "image" && is_featured(entry);
}

}  // namespace

boost::asio::awaitable<Result<CreationJob, std::string>> make_image(api::AppState& state, std::string app,
                                                                    JobRequest request) {
  ResultWaiter waiter = result_waiter();
  // Callers check their prompt first, so the refusal met here is the full queue.
  if (!enqueue_job(state, std::move(app), std::move(request), std::move(waiter.sender)))
    co_return Err(std::string(kImagesWaiting));
  // A job that ended in error also arrives here as a success value, so callers must look at its
  // state.
  auto ended = co_await waiter.receiver.receive();
  if (!ended) co_return Err(std::string(kImageCancelled));
  co_return std::move(*ended);
}

boost::asio::awaitable<Result<library::LibraryItem, ImageError>> make_library_image(api::AppState& state,
                                                                                    std::string app,
                                                                                    JobRequest request) {
  auto job = co_await make_image(state, std::move(app), std::move(request));
  if (!job) co_return Err(ImageError{ImageFault::kNoResult, "image_failed", std::move(job).error()});
  // Tested before the general failure, since a cancelled job is not done either and would be
  // reported as kRunFailed.
  if (job->state == kCancelled)
    co_return Err(ImageError{ImageFault::kCancelledHere, "image_failed", std::string(kImageCancelledHere)});
  if (job->state != kDone) {
    // A run that failed without words leaves an empty text rather than none.
    std::string text = job->error && !job->error->empty() ? std::move(*job->error) : std::string(kImageNotMade);
    co_return Err(ImageError{ImageFault::kRunFailed, image_error_code(job->code), std::move(text)});
  }
  // Stays empty both for a done job without items and for an id the library does not find, so one
  // check below answers both.
  std::optional<library::LibraryItem> item;
  if (!job->items.empty()) {
    // The listing may have to be scanned from disk.
    item = co_await runtime::on_pool(
        *state.blocking, [&state, &id = job->items.front()] { return library::find_item(*state.library, id); });
  }
  if (!item) co_return Err(ImageError{ImageFault::kNoItem, "image_failed", std::string(kImageUnread)});
  co_return std::move(*item);
}

std::string image_error_code(const std::optional<std::string>& code) {
  if (code) {
    for (const CodeMapping& m : kImageCodes) {
      if (*code == m.job_code) return std::string(m.reported);
    }
  }
  return "image_failed";
}

ImageQuality image_quality(const std::optional<std::string>& word) {
  // An absent word compares unequal to "best" and gives Fast, as does "Best" with a capital.
  return word == "best" ? ImageQuality::Best : ImageQuality::Fast;
}

std::optional<nlohmann::json> pick_image_model(const nlohmann::json& list, ImageQuality quality) {
  std::vector<nlohmann::json> kept;
  const nlohmann::json* models = json::member(list, "models");
  if (models != nullptr && models->is_array()) {
    std::copy_if(models->begin(), models->end(), std::back_inserter(kept), is_featured_image);
  }
  // front and back below need at least one entry.
  if (kept.empty()) return std::nullopt;
  records::api::sort_by_price(kept);
  // The entries in kept are copies, so moving one out leaves the caller's list as it was.
  if (quality == ImageQuality::Fast) return std::move(kept.front());
  auto flux = std::find_if(kept.begin(), kept.end(), [](const nlohmann::json& entry) {
    const std::string* id = json::string_member(entry, "id");
    return id != nullptr && *id == "flux-3";
  });
  // With a, flux-3 and b in price order, Fast has already returned a and Best gives flux-3;
  // without flux-3, Best gives b.
  return std::move(flux != kept.end() ? *flux : kept.back());
}

}  // namespace tessivar::pallex_api
