// darovo_api/queue: the automation's in-memory record while the engine runs.
// Owns the flight queue with its start turn, the starter wake-up, the
// control entries of the flights in the air and the runner process map.
// Lock order: the start turn, the queue's mutex, then the store's registry;
// the control map's and the runner map's mutexes are taken alone.
#pragma once

#include "runtime/latch.hpp"
#include "runtime/notify.hpp"
#include "runtime/queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::darovo_api {

// Finished answer lines on their way to a flight: a send never waits, and
// one receiver takes them in order.
class AnswerBox {
 public:
  AnswerBox();
  // false once the receiver is gone: the line is dropped.
  bool send(std::string line);
  // The flight is over; later sends are refused.
  void close();
  // The next line; nothing when the wait was cancelled.
  boost::asio::awaitable<std::optional<std::string>> receive();
  // The next line when one is there; never waits.
  std::optional<std::string> try_receive();

 private:
  // The box keeps its own sender: the flight's wait ends only by a cancel.
  runtime::Sender<std::string> in_;
  runtime::Receiver<std::string> out_;
};

// The waits of a flight in the air that tests shorten.
struct FlightTiming {
  // How long a flight waits for the user's answer.
  std::chrono::milliseconds answer{std::chrono::hours(1)};
  // How long a grounded runner has to stop by itself.
  std::chrono::milliseconds ground_grace{std::chrono::seconds(10)};
  // The timer's wait when no deadline runs.
  std::chrono::milliseconds idle{std::chrono::hours(24 * 365)};
};

struct FlightControl {
  std::string bot_id;
  AnswerBox answers;
  // Raised by a stop of the bot's flights; stays raised for a flight that
  // was busy when it came.
  runtime::Latch ground;
};

// Flight id to its entry, one for every flight in the air.
using ControlMap = std::map<std::string, std::shared_ptr<FlightControl>, std::less<>>;
// Flight id to its runner's process id.
using RunnerMap = std::map<std::string, std::uint32_t, std::less<>>;

// A queued flight and its bot, so choosing the next flight to start reads
// no flight file under the queue's mutex.
struct QueuedFlight {
  std::string flight_id;
  std::string bot_id;
  bool operator==(const QueuedFlight&) const = default;
};

class FlightQueue {
 public:
  explicit FlightQueue(FlightTiming timing = {}) : timing(timing) {}

  const FlightTiming timing;

  // Notified by every queueing and the end of every flight; a wake-up with
  // nobody waiting is kept, so none is lost.
  runtime::Notify starter;

  // Held from a route's in-flight check to its queueing, so two starts for
  // one bot cannot both pass the check. Nothing waits while it is held.
  std::unique_lock<std::mutex> start_turn() { return std::unique_lock(start_mu_); }

  // Raised by the engine's stop before it kills the first runner: a flight
  // that ends while it is raised leaves its record to the stop, which says
  // why it ended, and does not count against its bot. The wake-up lets the
  // scheduler end: its wait on the starter is owned by this queue, so a
  // wait left pending would keep it and the engine's state alive for good.
  void begin_stop() {
    stopping_.store(true);
    starter.notify_one();
  }
  bool stopping() const { return stopping_.load(); }

  void push(QueuedFlight flight);
  // `f` sees the whole queue, oldest first, under its mutex.
  template <class F>
  auto with_queue(F&& f) {
    std::lock_guard lock(queue_mu_);
    return std::forward<F>(f)(queue_);
  }
  template <class F>
  auto with_controls(F&& f) {
    std::lock_guard lock(control_mu_);
    return std::forward<F>(f)(controls_);
  }
  template <class F>
  auto with_runners(F&& f) {
    std::lock_guard lock(runner_mu_);
    return std::forward<F>(f)(runners_);
  }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex start_mu_;
  std::mutex queue_mu_;
  std::deque<QueuedFlight> queue_;
  std::mutex control_mu_;
  ControlMap controls_;
  std::mutex runner_mu_;
  RunnerMap runners_;
};

}  // namespace tessivar::darovo_api
