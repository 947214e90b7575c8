// latch: a flag raised once and for good, with waiters. Every waiter wakes
// when it is raised, and a wait that begins afterwards ends at once, so a
// late subscriber can still tell that the event has happened (a process
// that has ended, a reply that has come).
#pragma once

#include "runtime/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>

namespace tessivar::runtime {

class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Idempotent; never waits.
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }

  // true once raised (at once when it already is); false when the wait was
  // cancelled first.
  asio::awaitable<bool> wait();

 private:
  std::atomic<bool> raised_{false};
  // Raising leaves one permit; each woken waiter hands it on, so it wakes
  // the next one and stays behind for every later wait.
  Notify wake_;
};

}  // namespace tessivar::runtime
