// gpu: the one GPU lease queue that the engine's chat, image and video work
// and the client apps share. Owns the waiting and granted leases, the grant
// pass (kinds, priorities, the loaded model's linger and a switch's
// patience), the recent list, the wake-up that re-runs a held pass, and the
// "gpu" event that follows every change.
#pragma once

#include "records/gpu_queue.hpp"
#include "runtime/events.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::gpu {

using records::GpuKind;
using records::GpuLeaseRecord;
using records::GpuOutcome;
using records::GpuPriority;
using records::GpuQueueEntry;
using Instant = std::chrono::steady_clock::time_point;

// Both clocks of the queue: the monotonic one for waits and runs, Unix ms
// for what the status shows. Tests step a manual clock.
struct QueueClock {
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::uint64_t()> unix_ms;  // empty: clock::unix_ms
};

struct GpuQueueConfig {
  // How long the free GPU stays held for the loaded model after its last
  // lease ended.
  std::chrono::milliseconds model_linger{std::chrono::seconds(5)};
  // How long a request that would swap the loaded model may be held back or
  // overtaken.
  std::chrono::milliseconds switch_patience{std::chrono::seconds(20)};
  QueueClock clock;
};

// What a caller says about the work besides its kind and priority.
struct LeaseDetails {
  std::optional<std::string> model;       // the runtime's model id (llm)
  std::optional<std::string> model_name;  // its display name
  std::optional<std::string> run;         // the app's run id
  // The caller saw the model loaded already: never held back for a switch.
  bool resident = false;
};

struct LoadNote {
  enum class Kind { Started, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> estimate_ms;
  static LoadNote started(std::optional<std::uint64_t> estimate) { return {Kind::Started, estimate}; }
  static LoadNote finished() { return {Kind::Finished, std::nullopt}; }
};

// A copy of what the status shows.
struct GpuSnapshot {
  std::vector<GpuQueueEntry> active;
  std::vector<GpuQueueEntry> queue;
  std::vector<GpuLeaseRecord> recent;  // newest first
  std::optional<std::string> owner_model;
  std::optional<std::string> owner_model_name;
  bool holding = false;
  std::optional<GpuKind> owner;
};

class GpuQueue;
using QueueHandle = std::shared_ptr<GpuQueue>;

namespace detail {
struct GrantSlot;
}

// One queued lease. Once granted the same object is the lease's guard:
// dropping it ends the lease, "cancelled" before the grant, "done" after.
class GpuTicket {
 public:
  GpuTicket(QueueHandle queue, std::string id, std::shared_ptr<detail::GrantSlot> slot);
  GpuTicket(GpuTicket&& other) noexcept;
  GpuTicket& operator=(GpuTicket&& other) noexcept;
  GpuTicket(const GpuTicket&) = delete;
  GpuTicket& operator=(const GpuTicket&) = delete;
  ~GpuTicket();

  const std::string& id() const { return id_; }
  // True when the grant is already in: enqueue granted it at once, or it
  // came since. False once the wait has taken the receiving end.
  bool granted() const;

 private:
  friend boost::asio::awaitable<std::optional<GpuKind>> wait_granted(GpuTicket& ticket);
  void release();

  QueueHandle queue_;
  std::string id_;
  std::shared_ptr<detail::GrantSlot> slot_;  // the receiving end until taken
};
using LeaseGuard = GpuTicket;

// `executor` runs the wake-ups of a held pass; without one none is armed
// (tests then call on_timer themselves).
QueueHandle new_queue(runtime::EventBus bus, GpuQueueConfig config,
                      std::optional<boost::asio::any_io_executor> executor = std::nullopt);

// Queues a lease and runs a pass at once: a lease that can run is granted
// before this returns. Labels keep their first 120 characters.
GpuTicket enqueue(const QueueHandle& queue, GpuKind kind, GpuPriority priority, std::string_view app,
                  std::string_view label, LeaseDetails details, bool needs_beat);

// Waits for the grant; yields the kind that held the GPU before when it
// differs from the lease's own, else nothing. Also nothing when the lease
// ended unheard, or at once when the wait was taken already. A cancelled
// wait also yields nothing, as an expected outcome rather than an error: a
// caller that may be cancelled looks at its cancellation state after it.
// The receiving end is taken from the ticket at the call: dropping the
// returned wait unawaited closes it.
boost::asio::awaitable<std::optional<GpuKind>> wait_granted(GpuTicket& ticket);

// True, with the beat noted, when an active lease has this id.
bool heartbeat(const QueueHandle& queue, std::string_view id);
void note_loaded(const QueueHandle& queue, std::string_view id, LoadNote note);
// The last measured load time of the model, in ms.
std::optional<std::uint64_t> load_estimate(const QueueHandle& queue, std::string_view model);
// Ends a waiting or active lease; an id that matches none changes nothing.
void finish(const QueueHandle& queue, std::string_view id, GpuOutcome outcome);
// Ends the outside leases silent for at least `limit`; their ids, in order.
std::vector<std::string> reclaim(const QueueHandle& queue, std::chrono::milliseconds limit);
// False while a lease is active; otherwise forgets an llm owner and is true.
bool clear_if_idle(const QueueHandle& queue);
GpuSnapshot snapshot(const QueueHandle& queue);
nlohmann::json status_json(const GpuSnapshot& snapshot);
std::string_view kind_name(GpuKind kind);
// The words exactly as written ("llm", "interactive", ...); case matters.
std::optional<GpuKind> parse_kind(std::string_view word);
std::optional<GpuPriority> parse_priority(std::string_view word);

// The wake-up's body: a pass for the moment armed at `at`, then the event.
void on_timer(const QueueHandle& queue, Instant at);

}  // namespace tessivar::gpu
