/*
 * Holds creation jobs as they move from a waiting queue to a running list, and carries an ended
 * job back to the caller waiting for it. admit queues a job, take_next pops it, add_running and
 * change_running follow the run, and remove_running frees its place. A waiter is one slot shared
 * by a sender kept in the store and a receiver kept by the caller, and it is answered at most
 * once. The mark and renumber helpers change jobs under a lock and publish the returned copies
 * after it is released.
 */
#include "pallex_api/jobs.hpp"

#include "api/app_state.hpp"
#include "base/utf8.hpp"
#include "pallex/stores.hpp"
#include "runtime/events.hpp"
#include "runtime/notify.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::pallex_api {

namespace detail {

// Shared by one sender and its receiver. mu guards job and answered; answered with no job means
// the slot was closed or its job was already taken.
struct WaiterSlot {
  std::mutex mu;
  std::optional<CreationJob> job;
  bool answered = false;  // sent, or closed unanswered
  runtime::Notify ready;
};

}  // namespace detail

namespace {

// A template so that it serves both the vector and the deque, const or not. The iterator is valid
// only while the caller holds that list's mutex.
template <class Jobs>
auto find_job(Jobs& jobs, std::string_view id) {
  return std::find_if(jobs.begin(), jobs.end(), [&](const CreationJob& j) { return j.id == id; });
}

}  // namespace

ResultSender::ResultSender(std::shared_ptr<detail::WaiterSlot> slot) : slot_(std::move(slot)) {}
ResultSender::ResultSender(ResultSender&&) noexcept = default;

ResultSender& ResultSender::operator=(ResultSender&& other) noexcept {
  if (this == &other) return *this;
  // The waiter it replaces is closed, not left waiting.
  ResultSender replaced(std::move(*this));
  // The move leaves other without a slot, so its destructor closes nothing.
  slot_ = std::move(other.slot_);
  return *this;
}

ResultSender::~ResultSender() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    // A sender that has already sent ends here, so its destruction does not disturb the answer.
    if (slot_->answered) return;
    slot_->answered = true;
  }
  slot_->ready.notify_one();
}

void ResultSender::send(CreationJob job) {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->answered) return;
    slot_->job = std::move(job);
    slot_->answered = true;
  }
  // Notified after the lock is released, so the woken receiver does not run into a mutex still
  // held here.
  slot_->ready.notify_one();
}

boost::asio::awaitable<std::optional<CreationJob>> ResultReceiver::receive() {
  // The slot is checked before each wait, so an answer given before receive was called is found at
  // once, and a wake-up without an answer only leads to another check.
  for (;;) {
    {
      std::lock_guard lock(slot_->mu);
      // The job is moved out while answered stays true, so a second call would give nothing.
      if (slot_->answered) co_return std::exchange(slot_->job, std::nullopt);
    }
    if (!co_await slot_->ready.wait()) co_return std::nullopt;
  }
}

ResultWaiter result_waiter() {
  auto slot = std::make_shared<detail::WaiterSlot>();
  return ResultWaiter{ResultSender(slot), ResultReceiver(slot)};
}

CreationJobs::CreationJobs(std::shared_ptr<runtime::Notify> backup_wake)
    : wake_(std::make_unique<runtime::Notify>()), backup_wake_(std::move(backup_wake)) {}

// Defined here because unique_ptr needs the complete Notify type to delete it, and the header only
// declares it.
CreationJobs::~CreationJobs() = default;

void CreationJobs::stop_worker() {
  // Set before the wake-up, so the worker sees the flag when it tests its loop condition again.
  stopped_ = true;
  wake_->notify_one();
}

std::optional<CreationJob> CreationJobs::admit(const std::function<CreationJob(std::uint64_t)>& make,
                                               std::optional<ResultSender> waiter,
                                               const std::function<void(const CreationJob&)>& announce) {
  std::lock_guard queue_lock(queue_mu_);
  if (queue_.size() >= kMaxWaiting) return std::nullopt;
  // The new job counts itself: with 19 waiting it gets position 20, and the next request is
  // refused.
  CreationJob job = make(queue_.size() + 1);
  if (waiter) {
    std::lock_guard waiters_lock(waiters_mu_);
    waiters_.insert_or_assign(job.id, std::move(*waiter));
  }
  queue_.push_back(job);
  // Runs with queue_mu_ held, so announce must not call a method of this store that locks the
  // queue; the mutex is not recursive.
  announce(job);
  return job;
}

std::optional<CreationJob> CreationJobs::take_next() {
  std::lock_guard running_lock(running_mu_);
  // With four jobs running the front job stays queued, so nothing here can mean a full running
  // list as well as an empty queue.
  if (running_.size() >= kMaxRunning) return std::nullopt;
  std::lock_guard queue_lock(queue_mu_);
  if (queue_.empty()) return std::nullopt;
  CreationJob job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

void CreationJobs::add_running(CreationJob job) {
  std::lock_guard lock(running_mu_);
  running_.push_back(std::move(job));
}

std::optional<CreationJob> CreationJobs::change_running(std::string_view id,
                                                        const std::function<void(CreationJob&)>& change) {
  std::lock_guard lock(running_mu_);
  auto it = find_job(running_, id);
  if (it == running_.end()) return std::nullopt;
  // change runs under running_mu_ and must not call back into the running list's methods.
  change(*it);
  return *it;
}

bool CreationJobs::remove_running(std::string_view id) {
  std::lock_guard lock(running_mu_);
  auto it = find_job(running_, id);
  if (it == running_.end()) return false;
  running_.erase(it);
  return true;
}

std::optional<CreationJob> CreationJobs::remove_waiting(std::string_view id) {
  std::lock_guard lock(queue_mu_);
  auto it = find_job(queue_, id);
  if (it == queue_.end()) return std::nullopt;
  CreationJob job = std::move(*it);
  // The jobs behind it keep their old positions until renumber is called.
  queue_.erase(it);
  return job;
}

bool CreationJobs::is_running(std::string_view id) const {
  std::lock_guard lock(running_mu_);
  return find_job(running_, id) != running_.end();
}

std::optional<ResultSender> CreationJobs::take_waiter(std::string_view id) {
  std::lock_guard lock(waiters_mu_);
  auto it = waiters_.find(std::string(id));
  if (it == waiters_.end()) return std::nullopt;
  // Taken out of the map under the lock, so only one caller gets the sender of a given job.
  ResultSender sender = std::move(it->second);
  waiters_.erase(it);
  return sender;
}

std::vector<CreationJob> CreationJobs::renumber() {
  std::lock_guard lock(queue_mu_);
  std::uint64_t position = 0;
  // If the first of three waiting jobs leaves, those numbered 2 and 3 become 1 and 2.
  for (CreationJob& job : queue_) job.position = ++position;
  return collect_jobs(queue_);
}

std::vector<CreationJob> CreationJobs::running() const {
  std::lock_guard lock(running_mu_);
  return running_;
}

std::vector<CreationJob> CreationJobs::waiting() const {
  std::lock_guard lock(queue_mu_);
  return collect_jobs(queue_);
}

nlohmann::json job_value(const CreationJob& job) {
  try {
    return json::to_value(job);
  } catch (const std::exception&) { return nullptr; }
}

void publish_job(api::AppState& state, const CreationJob& job) {
  runtime::publish(state.events, "pallex.job", job_value(job));
}

namespace {

void mark(api::AppState& state, std::string_view id, const std::function<void(CreationJob&)>& change) {
  auto changed = state.creation_jobs->change_running(id, change);
  if (changed) publish_job(state, *changed);
}

}  // namespace

void mark_running(api::AppState& state, std::string_view id, std::string model) {
  mark(state, id, [&](CreationJob& job) {
    job.state = kRunning;
    job.model = std::move(model);
  });
}

void mark_saving(api::AppState& state, std::string_view id) {
  mark(state, id, [](CreationJob& job) {
    job.state = kSaving;
    // Progress is set to its full 100 of 100, whatever the run last reported.
    job.step = 100;
    job.total = 100;
  });
}

void renumber_queue(api::AppState& state) {
  for (const CreationJob& job : state.creation_jobs->renumber()) publish_job(state, job);
}

std::optional<std::string> aspect_ratio(std::string_view name) {
  if (name == "1:1" || name == "square") return "1:1";
  if (name == "16:9" || name == "landscape") return "16:9";
  if (name == "9:16" || name == "portrait") return "9:16";
  return std::nullopt;
}

bool is_valid_id(std::string_view id) { return pallex::is_valid_id(id); }

std::optional<std::string> trimmed_within(std::string_view text, std::size_t max_chars) {
  const std::string_view trimmed = utf8::trim_space(text);
  // Counts characters rather than bytes, after trimming: "  ab  " passes with a limit of 2, and
  // text of white space alone counts 0 and is refused.
  const std::size_t chars = utf8::count_chars(trimmed);
  if (chars == 0 || chars > max_chars) return std::nullopt;
  return std::string(trimmed);
}

std::vector<CreationJob> collect_jobs(const std::deque<CreationJob>& queue) { return {queue.begin(), queue.end()}; }

nlohmann::json jobs_to_array(const std::vector<CreationJob>& jobs) {
  nlohmann::json out = nlohmann::json::array();
  for (const CreationJob& job : jobs) out.push_back(job_value(job));
  return out;
}

}  // namespace tessivar::pallex_api
