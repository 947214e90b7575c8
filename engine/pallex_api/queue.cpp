/*
 * Takes a creation job from request to result. enqueue_job checks the request, admits it to the
 * store and wakes job_worker, which moves waiting jobs to the running list and spawns a job_task
 * for each. The task runs the job, records the outcome, answers the waiter, frees the place and
 * wakes the worker again. All of them share the store in AppState, and the worker and its tasks
 * hold that state by shared_ptr.
 */
#include "pallex_api/queue.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "crypto/uuid.hpp"
#include "library/store.hpp"
#include "runtime/deadline.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

namespace tessivar::pallex_api {

namespace asio = boost::asio;

namespace {

api::ErrorReply invalid(std::string_view message) { return api::error(400, "invalid_job", message); }

// A missing id is refused just like a malformed one.
bool has_valid_id(const std::optional<std::string>& id) { return id && is_valid_id(*id); }

// The refusal of a request whose prompt is already trimmed, by the checks'
// order; nothing for one that may be queued.
std::optional<api::ErrorReply> refusal(const JobRequest& request) {
  // Relies on enqueue_job having trimmed the prompt, so white space alone is caught here too.
  if (request.prompt.empty()) return invalid("Write a prompt first.");
  if (utf8::count_chars(request.prompt) > kMaxPromptChars)
    return invalid("The prompt is too long (4000 characters at most).");
  if (request.kind == "3d") {
    if (request.refs.size() > kMaxPictures3d) return invalid("Use up to eight images.");
    if (!has_valid_id(request.project) || !has_valid_id(request.version))
      return invalid("A 3D job needs a project and a version id.");
    return std::nullopt;
  }
  if (request.kind == "image") {
    if (request.refs.size() > kMaxPicturesImage) return invalid("Use up to four reference images.");
    return std::nullopt;
  }
  // Reference pictures are not counted for a video.
  if (request.kind == "video") return std::nullopt;
  return invalid("Use kind image, video or 3d.");
}

CreationJob new_job(std::string app, JobRequest request, std::uint64_t position) {
  CreationJob job;
  job.id = crypto::uuid_v4();
  job.app = std::move(app);
  job.kind = request.kind;
  job.prompt = request.prompt;
  job.state = kQueued;
  job.position = position;
  job.model = request.model;
  job.created_at = clock::unix_ms();
  // Moved last, because the fields above are still copied from it.
  job.request = std::move(request);
  return job;
}

// The run's outcome; an exception that escapes it is a failure of the
// job like any other, so its place in the running list is given back.
asio::awaitable<Result<RunOutcome, MediaError>> run_guarded(api::AppState& state, const CreationJob& job,
                                                            const JobRun& run) {
  try {
    // An empty run falls through to the same kRunBroke failure as an exception, but without a log
    // entry.
    if (run) co_return co_await run(state, job);
  } catch (...) { runtime::log_escaped("creation job " + job.id, std::current_exception()); }
  co_return Err(MediaError{std::string(kRunBroke), std::nullopt, nullptr});
}

// Called through change_running, so it works on the stored job under the running lock. It moves
// the texts and items out of outcome, which must not be read for them afterwards.
void apply(CreationJob& job, Result<RunOutcome, MediaError>& outcome) {
  job.preview.reset();
  if (outcome) {
    job.state = kDone;
    job.items = std::move(outcome->items);
    job.credits = outcome->credits;
    job.billed = std::move(outcome->billed);
    return;
  }
  MediaError& failure = outcome.error();
  job.state = kError;
  job.error = std::move(failure.message);
  job.code = std::move(failure.code);
  job.detail = std::move(failure.detail);
}

}  // namespace

Result<CreationJob, api::ErrorReply> enqueue_job(api::AppState& state, std::string app, JobRequest request,
                                                 std::optional<ResultSender> waiter) {
  request.prompt = std::string(utf8::trim_space(request.prompt));
  // Checked before the queue is touched, so an invalid request gets its 400 even when the queue is
  // full.
  if (auto refused = refusal(request)) return Err(std::move(*refused));
  auto job = state.creation_jobs->admit(
      [&](std::uint64_t position) { return new_job(std::move(app), std::move(request), position); }, std::move(waiter),
      [&](const CreationJob& queued) { publish_job(state, queued); });
  if (!job) return Err(api::error(429, "queue_full", "Too many jobs are waiting. Wait for some to finish."));
  state.creation_jobs->wake().notify_one();
  return std::move(*job);
}

asio::awaitable<void> job_worker(std::shared_ptr<api::AppState> state, WorkerSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  CreationJobs& jobs = *state->creation_jobs;
  while (!jobs.worker_stopped()) {
    auto job = jobs.take_next();
    // Either nothing waits or the running list is full. A wake-up and the fallback time lead to
    // the same new attempt, so a job is still picked up if no wake-up comes.
    if (!job) {
      (void)co_await runtime::before(Clock::now() + settings.fallback, jobs.wake().wait());
      continue;
    }
    renumber_queue(*state);
    job->position.reset();
    job->state = kStarting;
    // Listed before the task is spawned, so the task finds its job there and the next take_next
    // already counts it against the limit.
    jobs.add_running(*job);
    publish_job(*state, *job);
    // Built before the job is moved into the task.
    std::string name = "creation job " + job->id;
    runtime::spawn(executor, job_task(state, std::move(*job), settings.run), std::move(name));
  }
}

asio::awaitable<void> job_task(std::shared_ptr<api::AppState> state, CreationJob job, JobRun run) {
  runtime::ActivityGuard activity(state->lifecycle, runtime::ActivityGuard::Kind::Job);
  auto outcome = co_await run_guarded(*state, job, run);
  const bool made = outcome.ok();
  // Done before the events go out, so a listener that reacts by listing the library does not get
  // the earlier cache. It runs for failed jobs too.
  library::invalidate_cache(*state->library);

  CreationJobs& jobs = *state->creation_jobs;
  auto ended = jobs.change_running(job.id, [&](CreationJob& j) { apply(j, outcome); });
  if (ended) publish_job(*state, *ended);
  if (made) {
    runtime::publish(state->events, "library.changed", nlohmann::json::object());
    if (runtime::Notify* backup = jobs.backup_wake()) backup->notify_one();
  }
  // remove_running comes first in the condition so that the place is freed even when ended is
  // empty. The waiter is answered after that, so its caller no longer finds the job running.
  if (jobs.remove_running(job.id) && ended) {
    if (auto waiter = jobs.take_waiter(job.id)) waiter->send(std::move(*ended));
  }
  // Comes after the removal: with four running and a fifth waiting, the worker woken here finds
  // three and can take the fifth.
  jobs.wake().notify_one();
}

}  // namespace tessivar::pallex_api
