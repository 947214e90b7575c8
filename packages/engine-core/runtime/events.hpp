// runtime/events: the engine's one event bus. Owns EngineEvent, the 512-slot
// broadcast ring, publishing (never waits, drops events nobody listens to)
// and subscriptions (each reads every later event or learns what it lost).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessivar::runtime {

inline constexpr std::size_t kBusCapacity = 512;

struct EngineEvent {
  std::string kind;
  std::int64_t at = 0;  // Unix ms, stamped when published
  nlohmann::json data;
};

struct BusCore;
class EventSubscription;

// A handle to the bus; every copy reaches the same bus. The bus closes for
// its subscriptions once the last handle is gone.
class EventBus {
 public:
  explicit EventBus(std::size_t capacity = kBusCapacity);
  ~EventBus();
  EventBus(const EventBus& other);
  EventBus& operator=(const EventBus& other);
  EventBus(EventBus&& other) noexcept;
  EventBus& operator=(EventBus&& other) noexcept;

 private:
  friend void publish(const EventBus&, std::string_view, nlohmann::json);
  friend void fan_out_on(const EventBus&, boost::asio::any_io_executor);
  friend bool listened(const EventBus&);
  friend class EventSubscription;
  friend EventSubscription subscribe(const EventBus&);
  friend bool all_handled(const EventBus&);
  void drop();
  std::shared_ptr<BusCore> core_;
};

struct Lagged {
  std::uint64_t missed = 0;
};
struct Closed {};
using ReadResult = std::variant<EngineEvent, Lagged, Closed>;

class EventSubscription {
 public:
  ~EventSubscription();
  EventSubscription(EventSubscription&& other) noexcept;
  EventSubscription& operator=(EventSubscription&&) = delete;
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  // What is there now, without waiting.
  std::optional<ReadResult> try_read();
  // Waits for the next outcome. Cancelling the wait loses no event: events
  // are taken from the ring only by the read that returns them. Calling it
  // again marks every event taken before as handled.
  boost::asio::awaitable<ReadResult> read();
  // read(), ending with nothing once `deadline` passes first. One timer per
  // subscription stays armed across reads: an event costs no timer change,
  // and a deadline moved later costs one early wake-up at most. Read on one
  // executor (a stream's strand): the timer is made on the first caller's.
  boost::asio::awaitable<std::optional<ReadResult>> read_until(std::chrono::steady_clock::time_point deadline);

  struct Listener;  // defined with the bus

 private:
  friend EventSubscription subscribe(const EventBus&);
  explicit EventSubscription(std::shared_ptr<BusCore> core);
  std::shared_ptr<BusCore> core_;
  std::shared_ptr<Listener> listener_;
};

// Stamps `at` and hands the event to every current subscription. The event
// is readable at once; the waiting readers are woken inline, or from one
// task on the executor that fan_out_on gave, so the publisher never pays
// for each reader's wake-up.
void publish(const EventBus& bus, std::string_view kind, nlohmann::json data);
void fan_out_on(const EventBus& bus, boost::asio::any_io_executor executor);
// Whether any subscription is open now: a publisher whose event costs much
// to build skips it when nobody would read it (publish drops it then too).
bool listened(const EventBus& bus);
EventSubscription subscribe(const EventBus& bus);
// True when every subscription has handled every event published so far
// (an event stream: written it out), so the process may end without losing
// what it announced.
bool all_handled(const EventBus& bus);

}  // namespace tessivar::runtime
