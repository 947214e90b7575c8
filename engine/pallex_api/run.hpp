// pallex_api/run: one creation job carried from its request to stored,
// marked library items. Owns the brand check, the choice of the hosted
// model, the picked images and their data URLs, the submit body, the
// polling, the hand-over of each downloaded result to the creation stores,
// and the booking of the credits the service reports.
#pragma once

#include "base/result.hpp"
#include "pallex_api/hosted.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::library {
class Library;
}  // namespace tessivar::library

namespace tessivar::pallex_api {

// The largest picture a job sends; one byte more is refused.
inline constexpr std::size_t kMaxPickedBytes = 8'388'608;
// Pictures sent with one job, also when a 3D job names more.
inline constexpr std::size_t kMaxPickedImages = 4;

// How often a job is asked after, and for how long from its submit. A job
// that outlasts the limit keeps running on the service.
struct PollTiming {
  std::chrono::milliseconds image{2'000};
  std::chrono::milliseconds video_and_3d{4'000};
  std::chrono::milliseconds limit{2'100'000};
};

// A library image to send: its id without the "image:" prefix, its bytes.
struct PickedImage {
  std::string id;
  std::string bytes;
};

// Looks the item up and reads its file; the error is the job's message.
// Blocks: runs on the blocking pool.
Result<PickedImage, std::string> load_picked_image(library::Library& library, std::string_view id);

// "data:<mime>;base64,<bytes>" per image, the type read from its first bytes.
std::vector<std::string> image_data_urls(const std::vector<PickedImage>& images);

// The whole run of one job; the worker applies the outcome to the job.
boost::asio::awaitable<Result<RunOutcome, MediaError>> run_job(api::AppState& state, CreationJob job,
                                                               PollTiming timing = {});

// run_job at these timings, as the worker takes a run.
JobRun job_run(PollTiming timing = {});

}  // namespace tessivar::pallex_api
