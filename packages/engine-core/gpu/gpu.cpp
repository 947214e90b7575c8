/*
 * Shares one GPU among leases kept in a waiting and an active list under a single mutex. Enqueue,
 * finish and the wake-up follow one path: change state under the lock, run grant_pass to move
 * waiting leases to the active list, then arm a wake-up and publish the status with the lock
 * released, as both of those take it themselves. A grant reaches its waiter through a slot shared
 * by lease and ticket, and destroying the ticket ends the lease. Locks nest queue first, then
 * slot, because grant sends while the queue is locked.
 */
#include "gpu/gpu.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "crypto/uuid.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tessivar::gpu {

namespace asio = boost::asio;

namespace detail {

// The one-shot channel of a grant: the queue sends the switched-from kind
// once, or closes its end when the lease ends unheard.
struct GrantSlot {
  std::mutex mu;
  // The outer optional says whether a grant was sent, the inner one whether there is a kind to
  // report; a grant without a switch is a set outer value holding nullopt.
  std::optional<std::optional<GpuKind>> sent;
  bool sender_closed = false;
  bool receiver_closed = false;
  runtime::Notify ready;

  // False when nobody listens any more: the grant is then withdrawn.
  bool send(std::optional<GpuKind> value) {
    {
      std::lock_guard lock(mu);
      if (receiver_closed) return false;
      sent = value;
    }
    ready.notify_one();
    return true;
  }
  void close_sender() {
    {
      std::lock_guard lock(mu);
      sender_closed = true;
    }
    ready.notify_one();
  }
  void close_receiver() {
    std::lock_guard lock(mu);
    receiver_closed = true;
  }
};

}  // namespace detail

namespace {

constexpr std::size_t kLabelChars = 120;
constexpr std::size_t kRecentLimit = 20;

// One lease, waiting or active; snapshots copy its entry and the rest stays inside the queue. The
// Instants are monotonic and drive the grant decisions and the recorded durations. finish reads
// granted_instant to tell a run from a wait.
struct Lease {
  GpuQueueEntry entry;
  std::shared_ptr<detail::GrantSlot> waiter;
  Instant queued_instant;
  Instant last_beat;
  std::optional<Instant> granted_instant;
  bool resident = false;
  bool needs_beat = false;
};

std::uint64_t whole_ms(Instant from, Instant to) {
  // A reversed span gives 0, as the unsigned cast would turn a negative count into a huge one.
  // Fractions are cut: 1.9 ms gives 1.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

int rank(GpuPriority p) { return static_cast<int>(p); }

// The receiving end while a wait holds it; closing it tells the queue that
// a grant would reach nobody.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::GrantSlot> slot) : slot_(std::move(slot)) {}
  // Moving empties the source's slot_, so destroying a moved-from Receiver closes nothing and the
  // channel stays open for the new holder.
  Receiver(Receiver&& other) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (slot_) slot_->close_receiver();
  }
  detail::GrantSlot* get() const { return slot_.get(); }

 private:
  std::shared_ptr<detail::GrantSlot> slot_;
};

// The Receiver is taken by value so that it lives in the coroutine frame: finishing or dropping
// the wait destroys it and closes the receiving end. The loop tests the state under the slot's
// lock and releases that lock before it suspends.
asio::awaitable<std::optional<GpuKind>> receive(Receiver receiver) {
  detail::GrantSlot* slot = receiver.get();
  if (slot == nullptr) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(slot->mu);
      // Tested before sender_closed, so a grant sent before the lease ended is still delivered.
      if (slot->sent) co_return *slot->sent;
      if (slot->sender_closed) co_return std::nullopt;
    }
    if (!co_await slot->ready.wait()) co_return std::nullopt;  // cancelled: the caller's state says so
  }
}

}  // namespace

class GpuQueue {
 public:
  GpuQueue(runtime::EventBus bus, GpuQueueConfig config, std::optional<asio::any_io_executor> executor)
      : bus_(std::move(bus)), config_(std::move(config)), executor_(std::move(executor)) {
    if (!config_.clock.unix_ms) config_.clock.unix_ms = [] { return clock::unix_ms(); };
  }

  // Everything below `mu` is guarded by it.
  std::mutex mu;
  std::vector<Lease> active;
  std::vector<Lease> queue;
  std::vector<GpuLeaseRecord> recent;
  std::optional<GpuKind> owner_kind;
  std::optional<std::string> owner_model;
  std::optional<std::string> owner_model_name;
  std::optional<Instant> model_idle_since;
  std::optional<Instant> hold_until;
  // The earliest wake-up armed and not yet run; arm_timer compares against it to avoid a timer for
  // the same or a later moment.
  std::optional<Instant> timer_at;
  std::unordered_map<std::string, std::uint64_t> load_times;

  Instant now() const { return config_.clock.now(); }
  std::uint64_t unix_ms() const { return config_.clock.unix_ms(); }
  const GpuQueueConfig& config() const { return config_; }
  const runtime::EventBus& bus() const { return bus_; }
  const std::optional<asio::any_io_executor>& executor() const { return executor_; }
  std::weak_ptr<GpuQueue> weak_self;

 private:
  runtime::EventBus bus_;
  GpuQueueConfig config_;
  std::optional<asio::any_io_executor> executor_;
};

namespace {

Lease* find_in(std::vector<Lease>& list, std::string_view id) {
  for (auto& l : list)
    if (l.entry.id == id) return &l;
  return nullptr;
}

// Under the lock. A grant to a wait that has gone is withdrawn: the lease
// leaves without a record and the owner is put back, unless the lease only
// joined others of the same kind.
void grant(GpuQueue& q, std::size_t index, Instant now) {
  // The erase invalidates references into q.queue, so grant_pass must take its head anew after a
  // grant.
  Lease lease = std::move(q.queue[index]);
  q.queue.erase(q.queue.begin() + static_cast<std::ptrdiff_t>(index));
  auto was_kind = q.owner_kind;
  auto was_model = q.owner_model;
  auto was_name = q.owner_model_name;
  auto was_idle = q.model_idle_since;

  const auto& model = lease.entry.model;
  if (lease.entry.kind == q.owner_kind) {
    // A lease without a model leaves the loaded one as owner, so a later request for that model is
    // still no switch.
    if (model) {
      if (q.owner_model != model) q.model_idle_since.reset();
      q.owner_model = model;
      q.owner_model_name = lease.entry.model_name;
    }
  } else {
    // Another kind drops the owner model. If the lease names none, model_idle_since keeps its old
    // value, which is not read while there is no owner model.
    q.owner_model.reset();
    q.owner_model_name.reset();
    if (model) {
      q.model_idle_since.reset();
      q.owner_model = model;
      q.owner_model_name = lease.entry.model_name;
    }
  }
  q.owner_kind = lease.entry.kind;
  std::optional<GpuKind> switched = was_kind != lease.entry.kind ? was_kind : std::nullopt;

  lease.entry.granted_at = q.unix_ms();
  lease.granted_instant = now;
  // Beats count from the grant, so time spent waiting is not held against the lease in reclaim.
  lease.last_beat = now;
  if (lease.waiter->send(switched)) {
    q.active.push_back(std::move(lease));
    return;
  }
  if (lease.entry.kind == was_kind && !q.active.empty()) return;
  q.owner_kind = was_kind;
  q.owner_model = std::move(was_model);
  q.owner_model_name = std::move(was_name);
  q.model_idle_since = was_idle;
}

// Whether the lease can run beside the active ones. With none active anything fits, even another
// kind or model. Otherwise the kind must match, and models clash only when both are known: beside
// owner model A a request for B waits, while one naming no model may join.
bool fits(const GpuQueue& q, const Lease& h) {
  if (q.active.empty()) return true;
  if (h.entry.kind != q.owner_kind) return false;
  return !h.entry.model || !q.owner_model || *h.entry.model == *q.owner_model;
}

// A switch is a swap between two known llm models. A change of kind, say from llm to image, does
// not count and gets neither linger nor overtaking.
bool needs_switch(const GpuQueue& q, const Lease& h) {
  return h.entry.kind == GpuKind::Llm && q.owner_kind == GpuKind::Llm && h.entry.model && q.owner_model &&
         *h.entry.model != *q.owner_model;
}

// The first waiting request for the loaded model at least as urgent as the
// head; it may pass a head that would swap the model.
std::optional<std::size_t> loaded_model_request(const GpuQueue& q, GpuPriority head) {
  // The pass has sorted the queue, so nothing behind the head is more urgent; in effect this finds
  // requests of equal priority that queued later.
  for (std::size_t i = 0; i < q.queue.size(); ++i) {
    const auto& e = q.queue[i].entry;
    if (e.kind == GpuKind::Llm && e.model && e.model == q.owner_model && rank(e.priority) <= rank(head)) return i;
  }
  return std::nullopt;
}

// Under the lock. Returns when the decision may change next (a hold's end).
std::optional<Instant> grant_pass(GpuQueue& q) {
  Instant now = q.now();
  const auto& config = q.config();
  std::stable_sort(q.queue.begin(), q.queue.end(), [](const Lease& a, const Lease& b) {
    if (a.entry.priority != b.entry.priority) return rank(a.entry.priority) < rank(b.entry.priority);
    return a.queued_instant < b.queued_instant;
  });
  q.hold_until.reset();
  while (!q.queue.empty()) {
    const Lease& head = q.queue.front();
    bool head_fits = fits(q, head);
    // With no swap, or with the model seen loaded by the caller, the head goes as soon as it fits,
    // and nothing behind it overtakes while it waits.
    if (!needs_switch(q, head) || head.resident) {
      if (!head_fits || q.hold_until) break;
      grant(q, 0, now);
      continue;
    }
    Instant deadline = head.queued_instant + config.switch_patience;
    bool patient = now < deadline;
    // The hold ends at the earlier of two limits. With the defaults, a model idle since second 100
    // and a switch queued at 102 give a deadline of 122 and a linger end of 105, so 105 wins;
    // queued at 84, the deadline of 104 wins.
    if (q.active.empty() && patient && q.model_idle_since && now < *q.model_idle_since + config.model_linger) {
      q.hold_until = std::min(deadline, *q.model_idle_since + config.model_linger);
    }
    if (head_fits && !q.hold_until) {
      grant(q, 0, now);
      continue;
    }
    // Past its patience the head may no longer be overtaken: the active leases drain and the model
    // is swapped. Without this a steady stream for the loaded model could starve it.
    if (!patient) break;
    auto passing = loaded_model_request(q, head.entry.priority);
    if (!passing) break;
    grant(q, *passing, now);
  }
  for (std::size_t i = 0; i < q.queue.size(); ++i) q.queue[i].entry.position = i + 1;
  // Patience that runs out while leases are active needs no wake-up: the head cannot fit until
  // they end, and finish runs a pass itself.
  return q.hold_until;
}

GpuSnapshot snapshot_locked(const GpuQueue& q) {
  GpuSnapshot s;
  for (const auto& l : q.active) s.active.push_back(l.entry);
  for (const auto& l : q.queue) s.queue.push_back(l.entry);
  s.recent = q.recent;
  s.owner_model = q.owner_model;
  s.owner_model_name = q.owner_model_name;
  s.holding = q.hold_until.has_value();
  s.owner = q.owner_kind;
  return s;
}

// The status is built whole for every change; with no stream open (no
// hub) it would only be dropped.
void publish(const QueueHandle& queue) {
  if (!runtime::listened(queue->bus())) return;
  GpuSnapshot s;
  {
    std::lock_guard lock(queue->mu);
    s = snapshot_locked(*queue);
  }
  runtime::publish(queue->bus(), "gpu", status_json(s));
}

// Holds the queue weakly, so a pending wake-up does not keep it alive, and one that fires after
// the queue is gone does nothing.
asio::awaitable<void> wake_after(std::weak_ptr<GpuQueue> weak, Instant at, Instant::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (auto queue = weak.lock()) on_timer(queue, at);
}

void arm_timer(const QueueHandle& queue, std::optional<Instant> at) {
  if (!at) return;
  Instant::duration delay{};
  {
    std::lock_guard lock(queue->mu);
    // An earlier or equal wake-up is enough, because its pass works out the hold afresh and arms
    // again if needed.
    if (queue->timer_at && *queue->timer_at <= *at) return;
    queue->timer_at = at;
    delay = *at - queue->now();
  }
  if (!queue->executor()) return;
  runtime::spawn(*queue->executor(), wake_after(queue->weak_self, *at, delay), "gpu wake-up");
}

}  // namespace

// ---- the ticket -------------------------------------------------------------

GpuTicket::GpuTicket(QueueHandle queue, std::string id, std::shared_ptr<detail::GrantSlot> slot)
    : queue_(std::move(queue)), id_(std::move(id)), slot_(std::move(slot)) {}

GpuTicket::GpuTicket(GpuTicket&& other) noexcept
    : queue_(std::move(other.queue_)), id_(std::move(other.id_)), slot_(std::move(other.slot_)) {}

GpuTicket& GpuTicket::operator=(GpuTicket&& other) noexcept {
  if (this == &other) return *this;
  // Ends the lease held so far; merely overwriting the members would leave it in the queue with no
  // ticket to end it.
  release();
  queue_ = std::move(other.queue_);
  id_ = std::move(other.id_);
  slot_ = std::move(other.slot_);
  return *this;
}

GpuTicket::~GpuTicket() { release(); }

bool GpuTicket::granted() const {
  if (!slot_) return false;
  std::lock_guard lock(slot_->mu);
  return slot_->sent.has_value();
}

void GpuTicket::release() {
  // finish comes before the slot closes, since a pass that met a closed receiver on a waiting
  // lease would withdraw it without a record. finish turns Done into Cancelled if no grant came,
  // and ignores an id that has already ended.
  if (queue_) finish(queue_, id_, GpuOutcome::Done);
  if (slot_) slot_->close_receiver();
  queue_.reset();
  slot_.reset();
}

// ---- operations -------------------------------------------------------------

QueueHandle new_queue(runtime::EventBus bus, GpuQueueConfig config, std::optional<asio::any_io_executor> executor) {
  auto queue = std::make_shared<GpuQueue>(std::move(bus), std::move(config), std::move(executor));
  // Set here because the constructor has no shared owner yet; wake-ups would find no queue if it
  // stayed empty.
  queue->weak_self = queue;
  return queue;
}

GpuTicket enqueue(const QueueHandle& queue, GpuKind kind, GpuPriority priority, std::string_view app,
                  std::string_view label, LeaseDetails details, bool needs_beat) {
  auto slot = std::make_shared<detail::GrantSlot>();
  std::string id = "gpu_" + crypto::uuid_v4();
  std::string shown = utf8::make_valid(label);
  std::optional<Instant> wake;
  {
    std::lock_guard lock(queue->mu);
    Instant now = queue->now();
    Lease lease;
    lease.entry.id = id;
    lease.entry.kind = kind;
    lease.entry.priority = priority;
    lease.entry.app = std::string(app);
    lease.entry.label = std::string(utf8::first_chars(shown, kLabelChars));
    lease.entry.model = std::move(details.model);
    lease.entry.model_name = std::move(details.model_name);
    lease.entry.run = std::move(details.run);
    lease.entry.queued_at = queue->unix_ms();
    lease.waiter = slot;
    lease.queued_instant = now;
    lease.last_beat = now;
    lease.resident = details.resident;
    lease.needs_beat = needs_beat;
    queue->queue.push_back(std::move(lease));
    wake = grant_pass(*queue);
  }
  arm_timer(queue, wake);
  publish(queue);
  return GpuTicket(queue, std::move(id), std::move(slot));
}

asio::awaitable<std::optional<GpuKind>> wait_granted(GpuTicket& ticket) {
  // Not a coroutine itself, so the slot leaves the ticket at the call and not at the first resume.
  // A second call passes an empty slot, on which receive returns at once.
  return receive(Receiver(std::move(ticket.slot_)));
}

bool heartbeat(const QueueHandle& queue, std::string_view id) {
  std::lock_guard lock(queue->mu);
  Lease* lease = find_in(queue->active, id);
  if (lease == nullptr) return false;
  lease->last_beat = queue->now();
  return true;
}

void note_loaded(const QueueHandle& queue, std::string_view id, LoadNote note) {
  {
    std::lock_guard lock(queue->mu);
    Lease* lease = find_in(queue->active, id);
    if (lease == nullptr) return;
    auto& entry = lease->entry;
    std::uint64_t now = queue->unix_ms();
    if (note.kind == LoadNote::Kind::Started) {
      entry.loading = records::GpuLoading{now, note.estimate_ms};
    } else {
      if (!entry.loading) return;
      // Unix time can step back, in which case the span becomes 0. A start at 1000 and an end at
      // 4500 record 3500 ms.
      std::uint64_t took = now > entry.loading->since ? now - entry.loading->since : 0;
      entry.loading.reset();
      if (entry.model) queue->load_times[*entry.model] = took;
    }
  }
  publish(queue);
}

std::optional<std::uint64_t> load_estimate(const QueueHandle& queue, std::string_view model) {
  std::lock_guard lock(queue->mu);
  auto it = queue->load_times.find(std::string(model));
  if (it == queue->load_times.end()) return std::nullopt;
  return it->second;
}

void finish(const QueueHandle& queue, std::string_view id, GpuOutcome outcome) {
  std::optional<Instant> wake;
  std::shared_ptr<detail::GrantSlot> waiter;
  {
    std::lock_guard lock(queue->mu);
    auto& q = *queue;
    std::vector<Lease>* list = &q.active;
    auto it = std::find_if(list->begin(), list->end(), [&](const Lease& l) { return l.entry.id == id; });
    if (it == list->end()) {
      list = &q.queue;
      it = std::find_if(list->begin(), list->end(), [&](const Lease& l) { return l.entry.id == id; });
      if (it == list->end()) return;
    }
    Lease lease = std::move(*it);
    list->erase(it);

    Instant now = q.now();
    GpuLeaseRecord record{lease.entry.id, lease.entry.kind, lease.entry.app, lease.entry.label, outcome, 0, 0,
                          q.unix_ms()};
    if (lease.granted_instant) {
      // Each ending lease of the owner model moves this forward, so the linger runs from the last
      // one. It must be set before the pass below, which reads it to decide on a hold.
      if (lease.entry.kind == GpuKind::Llm && lease.entry.model && lease.entry.model == q.owner_model) {
        q.model_idle_since = now;
      }
      // Queued at second 1, granted at 3 and ended at 10, a lease has waited 2000 ms and run 7000
      // ms.
      record.ran_ms = whole_ms(*lease.granted_instant, now);
      record.waited_ms = whole_ms(lease.queued_instant, *lease.granted_instant);
    } else {
      record.waited_ms = whole_ms(lease.queued_instant, now);
      if (outcome == GpuOutcome::Done) record.outcome = GpuOutcome::Cancelled;
    }
    q.recent.insert(q.recent.begin(), std::move(record));
    if (q.recent.size() > kRecentLimit) q.recent.pop_back();
    wake = grant_pass(q);
    waiter = std::move(lease.waiter);
  }
  // A wait still pending learns that the lease ended unheard.
  waiter->close_sender();
  arm_timer(queue, wake);
  publish(queue);
}

std::vector<std::string> reclaim(const QueueHandle& queue, std::chrono::milliseconds limit) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(queue->mu);
    Instant now = queue->now();
    // The ids are gathered first because finish locks the queue itself and erases from this list.
    for (const auto& l : queue->active)
      if (l.needs_beat && now - l.last_beat >= limit) ids.push_back(l.entry.id);
  }
  for (const auto& id : ids) finish(queue, id, GpuOutcome::Reclaimed);
  return ids;
}

bool clear_if_idle(const QueueHandle& queue) {
  {
    std::lock_guard lock(queue->mu);
    auto& q = *queue;
    if (!q.active.empty()) return false;
    // Any other owner, or none, has no llm model to forget, so nothing changes and no event goes
    // out.
    if (q.owner_kind != GpuKind::Llm) return true;
    q.owner_kind.reset();
    q.owner_model.reset();
    q.owner_model_name.reset();
    q.model_idle_since.reset();
    // No pass runs here: a request that was held moves on at the next one, such as that of a
    // wake-up already armed.
    q.hold_until.reset();
  }
  publish(queue);
  return true;
}

GpuSnapshot snapshot(const QueueHandle& queue) {
  std::lock_guard lock(queue->mu);
  return snapshot_locked(*queue);
}

nlohmann::json status_json(const GpuSnapshot& s) {
  nlohmann::json status = nlohmann::json::object();
  records::put_gpu_entries(status, "active", s.active);
  status["holding"] = s.holding;
  // An unset owner or ownerModel is written as null, while an unset ownerModelName is left out.
  status["owner"] = s.owner ? records::gpu_kind_value(*s.owner) : nlohmann::json(nullptr);
  status["ownerModel"] = s.owner_model ? nlohmann::json(*s.owner_model) : nlohmann::json(nullptr);
  if (s.owner_model_name) status["ownerModelName"] = *s.owner_model_name;
  records::put_gpu_entries(status, "queue", s.queue);
  records::put_gpu_recent(status, s.recent);
  return status;
}

namespace {
// The index serves as the enum value in both directions, so the words must stand in the order of
// the enumerators, counted from 0.
constexpr std::string_view kKindNames[] = {"llm", "image", "video"};
constexpr std::string_view kPriorityNames[] = {"interactive", "image", "video", "background"};

template <class E, std::size_t N>
std::optional<E> parse_word(const std::string_view (&names)[N], std::string_view word) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == word) return static_cast<E>(i);
  return std::nullopt;
}
}  // namespace

std::string_view kind_name(GpuKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<GpuKind> parse_kind(std::string_view word) { return parse_word<GpuKind>(kKindNames, word); }

std::optional<GpuPriority> parse_priority(std::string_view word) {
  return parse_word<GpuPriority>(kPriorityNames, word);
}

void on_timer(const QueueHandle& queue, Instant at) {
  std::optional<Instant> wake;
  {
    std::lock_guard lock(queue->mu);
    // An earlier wake-up may have replaced this one. With 105 armed and then 104, the timer for
    // 104 clears the field; the one for 105 then finds no match, leaves any newer arming alone and
    // just runs one more pass.
    if (queue->timer_at == at) queue->timer_at.reset();
    wake = grant_pass(*queue);
  }
  arm_timer(queue, wake);
  publish(queue);
}

}  // namespace tessivar::gpu
