// pallex_api/queue: how a creation request becomes a job and a job runs.
// Owns the checks of a request, the admission into the waiting queue, the
// one worker that starts at most four jobs at once, and the task of one
// job, which applies the run's outcome and answers its waiter.
#pragma once

#include "api/http/error_reply.hpp"
#include "base/result.hpp"
#include "pallex_api/hosted.hpp"
#include "pallex_api/jobs.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::pallex_api {

// A run that succeeded.
struct RunOutcome {
  std::optional<double> credits;
  std::vector<std::string> items;  // library item ids of the made files
  std::optional<std::string> billed;
};

// What carries one job from the service to the library.
using JobRun = std::function<boost::asio::awaitable<Result<RunOutcome, MediaError>>(api::AppState&, CreationJob)>;

inline constexpr std::size_t kMaxPromptChars = 4000;
inline constexpr std::size_t kMaxPictures3d = 8;
inline constexpr std::size_t kMaxPicturesImage = 4;
inline constexpr std::chrono::seconds kWorkerFallback{30};

// What a run that failed unexpectedly ends its job with.
inline constexpr std::string_view kRunBroke = "Something went wrong while making this. Try again.";

struct WorkerSettings {
  JobRun run;  // empty: every job ends as a run that broke
  // The longest wait without a wake-up; covers one that was missed.
  std::chrono::milliseconds fallback = kWorkerFallback;
};

// Checks the request, queues a job for it and publishes it; 400
// "invalid_job" or 429 "queue_full" make no job and drop the waiter.
Result<CreationJob, api::ErrorReply> enqueue_job(api::AppState& state, std::string app, JobRequest request,
                                                 std::optional<ResultSender> waiter);

// The background task: moves waiting jobs to the running list and spawns
// their tasks. Runs until the engine stops it (CreationJobs::stop_worker).
boost::asio::awaitable<void> job_worker(std::shared_ptr<api::AppState> state, WorkerSettings settings = {});

// One job, from its run to its last event; whatever the run does, the job
// leaves the running list and its waiter is answered.
boost::asio::awaitable<void> job_task(std::shared_ptr<api::AppState> state, CreationJob job, JobRun run);

}  // namespace tessivar::pallex_api
