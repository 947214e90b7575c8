// pallex_api/jobs: the creation jobs while they wait and while they run.
// Owns the job states, the store with its running list, waiting queue and
// result waiters (each behind its own mutex, taken only in that order and
// never across a wait or a publish), the worker's wake-up, and the small
// operations the queue, the job run and the listing share.
#pragma once

#include "api/fwd.hpp"
#include "records/api/creation.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessivar::runtime {
class Notify;
}  // namespace tessivar::runtime

namespace tessivar::pallex_api {

using records::api::CreationJob;
using records::api::JobRequest;

// The seven states of a job.
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSaving = "saving";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCancelled = "cancelled";

// A request is admitted only while fewer wait, so the queue never holds more.
inline constexpr std::size_t kMaxWaiting = 20;
inline constexpr std::size_t kMaxRunning = 4;

namespace detail {
struct WaiterSlot;
}  // namespace detail

// The store's end of a result waiter: hands over the job once it ends or is
// cancelled. Dropped unanswered, it closes the waiter.
class ResultSender {
 public:
  explicit ResultSender(std::shared_ptr<detail::WaiterSlot> slot);
  ResultSender(ResultSender&&) noexcept;
  ResultSender& operator=(ResultSender&&) noexcept;
  ~ResultSender();

  // A receiver that has gone simply misses it.
  void send(CreationJob job);

 private:
  std::shared_ptr<detail::WaiterSlot> slot_;
};

// The waiting end: the ended job, or nothing once the sender was dropped
// unanswered.
class ResultReceiver {
 public:
  explicit ResultReceiver(std::shared_ptr<detail::WaiterSlot> slot) : slot_(std::move(slot)) {}
  boost::asio::awaitable<std::optional<CreationJob>> receive();

 private:
  std::shared_ptr<detail::WaiterSlot> slot_;
};

struct ResultWaiter {
  ResultSender sender;
  ResultReceiver receiver;
};
ResultWaiter result_waiter();

// The creation jobs of this run of the engine; memory only. Only the worker
// adds to the running list and only a job task removes from it.
class CreationJobs {
 public:
  // `backup_wake` wakes the library backup after a job that added files.
  explicit CreationJobs(std::shared_ptr<runtime::Notify> backup_wake = nullptr);
  ~CreationJobs();
  CreationJobs(const CreationJobs&) = delete;
  CreationJobs& operator=(const CreationJobs&) = delete;

  // Makes and queues a job with `make(position)` unless kMaxWaiting wait
  // already; the waiter is stored before the job enters the queue, so no
  // job can end before its waiter is known. `announce` runs once the job is
  // queued, before the worker can take it, so its "queued" comes before its
  // "starting" on any thread. Nothing when the queue is full.
  std::optional<CreationJob> admit(const std::function<CreationJob(std::uint64_t position)>& make,
                                   std::optional<ResultSender> waiter,
                                   const std::function<void(const CreationJob&)>& announce);
  // The job at the front of the queue, unless kMaxRunning run already.
  std::optional<CreationJob> take_next();
  void add_running(CreationJob job);
  // Applies `change` to the running job of that id and gives a copy; nothing
  // when it does not run.
  std::optional<CreationJob> change_running(std::string_view id, const std::function<void(CreationJob&)>& change);
  bool remove_running(std::string_view id);
  // Takes the waiting job of that id out of the queue; nothing when none waits.
  std::optional<CreationJob> remove_waiting(std::string_view id);
  bool is_running(std::string_view id) const;
  std::optional<ResultSender> take_waiter(std::string_view id);
  // Numbers the waiting jobs 1, 2, 3... in queue order and gives copies.
  std::vector<CreationJob> renumber();

  std::vector<CreationJob> running() const;
  std::vector<CreationJob> waiting() const;

  // Wakes the worker; a wake-up while it is busy is kept for its next wait.
  runtime::Notify& wake() { return *wake_; }
  runtime::Notify* backup_wake() const { return backup_wake_.get(); }

  // Ends the worker at its next turn. Its pending wait would otherwise hold
  // the shared state for good once the runtime stops.
  void stop_worker();
  bool worker_stopped() const { return stopped_.load(); }

 private:
  mutable std::mutex running_mu_;
  std::vector<CreationJob> running_;  // in start order
  mutable std::mutex queue_mu_;
  std::deque<CreationJob> queue_;
  std::mutex waiters_mu_;
  std::unordered_map<std::string, ResultSender> waiters_;
  // Behind pointers so the users of the store need no Asio headers.
  const std::unique_ptr<runtime::Notify> wake_;
  const std::shared_ptr<runtime::Notify> backup_wake_;
  std::atomic<bool> stopped_{false};
};

// The job's value form (null when it cannot be written), the events' and
// the listing's.
nlohmann::json job_value(const CreationJob& job);
// Publishes "pallex.job" with the job's value.
void publish_job(api::AppState& state, const CreationJob& job);

// The job run's steps on a running job; a job that no longer runs is left
// alone and nothing is published.
void mark_running(api::AppState& state, std::string_view id, std::string model);
void mark_saving(api::AppState& state, std::string_view id);

// After a job has left the queue: one "pallex.job" per waiting job, in
// queue order.
void renumber_queue(api::AppState& state);

// "1:1", "16:9" or "9:16" for a known aspect name, compared exactly.
std::optional<std::string> aspect_ratio(std::string_view name);

// 1 to 64 ASCII letters, digits or "-": the 3D projects' and versions' ids.
bool is_valid_id(std::string_view id);

// The text trimmed of Unicode white space when it then holds 1 to
// `max_chars` characters (scalar values); nothing otherwise.
std::optional<std::string> trimmed_within(std::string_view text, std::size_t max_chars);

// The waiting jobs in queue order.
std::vector<CreationJob> collect_jobs(const std::deque<CreationJob>& queue);
nlohmann::json jobs_to_array(const std::vector<CreationJob>& jobs);

}  // namespace tessivar::pallex_api
