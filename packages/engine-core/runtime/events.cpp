#include "runtime/events.hpp"

#include "base/clock.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessivar::runtime {

struct EventSubscription::Listener {
  std::uint64_t next = 0;  // sequence number of the next event to read
  // Everything below this was handled: the reader came back for more after it.
  std::uint64_t handled = 0;
  runtime::Notify ready;
  // read_until's wake-up, on the reader's executor; `armed_for` is when it
  // rings, none once it has (both touched by the reader only, `rang` by the
  // timer's handler too).
  std::optional<boost::asio::steady_timer> timer;
  std::optional<std::chrono::steady_clock::time_point> armed_for;
  std::atomic<bool> rang{false};
};

// Events are numbered from 0; event n sits in slot n % capacity while it is
// among the last `capacity` published.
struct BusCore {
  explicit BusCore(std::size_t cap) : slots(cap) {}
  std::mutex mu;
  std::vector<std::shared_ptr<const EngineEvent>> slots;
  std::uint64_t head = 0;  // sequence number the next event gets
  std::size_t handles = 0;
  bool closed = false;
  std::vector<EventSubscription::Listener*> listeners;
  // Where wake-ups are handed out when set; one task wakes every listener
  // for all events published since it was queued.
  std::optional<boost::asio::any_io_executor> fan_out;
  bool fan_out_queued = false;
};

namespace {

void wake_all_locked(BusCore& core) {
  for (auto* l : core.listeners) l->ready.notify_one();
}

}  // namespace

EventBus::EventBus(std::size_t capacity) : core_(std::make_shared<BusCore>(std::max<std::size_t>(capacity, 1))) {
  core_->handles = 1;
}

EventBus::EventBus(const EventBus& other) : core_(other.core_) {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  ++core_->handles;
}

EventBus& EventBus::operator=(const EventBus& other) {
  if (this == &other) return *this;
  EventBus copy(other);
  drop();
  core_ = std::move(copy.core_);
  return *this;
}

EventBus::EventBus(EventBus&& other) noexcept : core_(std::move(other.core_)) {}

EventBus& EventBus::operator=(EventBus&& other) noexcept {
  if (this == &other) return *this;
  drop();
  core_ = std::move(other.core_);
  return *this;
}

EventBus::~EventBus() { drop(); }

void EventBus::drop() {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  if (--core_->handles == 0) {
    core_->closed = true;
    wake_all_locked(*core_);
  }
  core_.reset();
}

void publish(const EventBus& bus, std::string_view kind, nlohmann::json data) {
  if (!bus.core_) return;
  BusCore& core = *bus.core_;
  {
    std::lock_guard lock(core.mu);
    if (core.listeners.empty()) return;
  }
  // Build the record outside the lock; only the slot store is ordered.
  auto event = std::make_shared<const EngineEvent>(
      EngineEvent{std::string(kind), static_cast<std::int64_t>(clock::unix_ms()), std::move(data)});
  std::lock_guard lock(core.mu);
  if (core.listeners.empty()) return;
  core.slots[core.head % core.slots.size()] = std::move(event);
  ++core.head;
  if (!core.fan_out) {
    wake_all_locked(core);
    return;
  }
  // Waking a stream posts to its strand; hundreds of them would hold the
  // publishing request's reply, so they are handed out elsewhere.
  if (std::exchange(core.fan_out_queued, true)) return;
  boost::asio::post(*core.fan_out, [core = bus.core_] {
    std::lock_guard lock(core->mu);
    core->fan_out_queued = false;
    wake_all_locked(*core);
  });
}

void fan_out_on(const EventBus& bus, boost::asio::any_io_executor executor) {
  if (!bus.core_) return;
  std::lock_guard lock(bus.core_->mu);
  bus.core_->fan_out = std::move(executor);
}

bool listened(const EventBus& bus) {
  if (!bus.core_) return false;
  std::lock_guard lock(bus.core_->mu);
  return !bus.core_->listeners.empty();
}

EventSubscription subscribe(const EventBus& bus) { return EventSubscription(bus.core_); }

EventSubscription::EventSubscription(std::shared_ptr<BusCore> core)
    : core_(std::move(core)), listener_(std::make_shared<Listener>()) {
  std::lock_guard lock(core_->mu);
  listener_->next = core_->head;
  listener_->handled = core_->head;
  core_->listeners.push_back(listener_.get());
}

EventSubscription::EventSubscription(EventSubscription&& other) noexcept
    : core_(std::move(other.core_)), listener_(std::move(other.listener_)) {}

EventSubscription::~EventSubscription() {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  auto& ls = core_->listeners;
  ls.erase(std::remove(ls.begin(), ls.end(), listener_.get()), ls.end());
}

std::optional<ReadResult> EventSubscription::try_read() {
  std::shared_ptr<const EngineEvent> event;
  {
    std::lock_guard lock(core_->mu);
    std::uint64_t cap = core_->slots.size();
    std::uint64_t& next = listener_->next;
    if (core_->head - next > cap) {
      std::uint64_t oldest = core_->head - cap;
      Lagged lag{oldest - next};
      next = oldest;
      return lag;
    }
    if (next == core_->head) {
      if (core_->closed) return Closed{};
      return std::nullopt;
    }
    event = core_->slots[next % cap];
    ++next;
  }
  return *event;  // each reader gets its own copy
}

bool all_handled(const EventBus& bus) {
  BusCore& core = *bus.core_;
  std::lock_guard lock(core.mu);
  return std::all_of(core.listeners.begin(), core.listeners.end(),
                     [&core](const EventSubscription::Listener* l) { return l->handled == core.head; });
}

boost::asio::awaitable<ReadResult> EventSubscription::read() {
  {
    std::lock_guard lock(core_->mu);
    listener_->handled = listener_->next;
  }
  for (;;) {
    if (auto r = try_read()) co_return std::move(*r);
    if (!co_await listener_->ready.wait()) { throw boost::system::system_error(boost::asio::error::operation_aborted); }
  }
}

asio::awaitable<std::optional<ReadResult>> EventSubscription::read_until(
    std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(core_->mu);
    listener_->handled = listener_->next;
  }
  Listener& l = *listener_;
  for (;;) {
    if (auto r = try_read()) co_return std::move(*r);
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    if (l.rang.exchange(false)) l.armed_for.reset();
    // A timer that rings before the deadline only wakes this loop early;
    // one armed later than it, or rung, is set again.
    if (!l.armed_for || *l.armed_for > deadline) {
      if (!l.timer) l.timer.emplace(co_await asio::this_coro::executor);
      l.timer->expires_at(deadline);
      l.armed_for = deadline;
      l.timer->async_wait([weak = std::weak_ptr<Listener>(listener_)](const boost::system::error_code& ec) {
        if (ec) return;  // set again, or the subscription ended
        if (auto held = weak.lock()) {
          held->rang = true;
          held->ready.notify_one();
        }
      });
    }
    if (!co_await l.ready.wait()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace tessivar::runtime
