// async_mutex: one holder at a time for work that spans co_awaits (preparing
// the runtime's model, a token refresh, a GPU lease). acquire() waits without
// holding a thread and honours the caller's cancellation; the holder owns a
// Permit, which hands the mutex on when it goes, however the holder leaves.
#pragma once

#include "runtime/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace tessivar::runtime {

class AsyncMutex;

// Move-only proof of holding an AsyncMutex; releases on destruction without
// blocking. An empty Permit holds nothing (a cancelled or failed acquire).
// It must not outlive its mutex.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  explicit operator bool() const { return owner_ != nullptr; }
  // Hands the mutex on now rather than at destruction.
  void release();

 private:
  friend class AsyncMutex;
  explicit Permit(AsyncMutex* owner) : owner_(owner) {}

  AsyncMutex* owner_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() { free_.notify_one(); }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // A Permit once the mutex is ours; an empty one when the caller is
  // cancelled first. Waiters are served in the order they came.
  asio::awaitable<Permit> acquire();
  // A Permit when the mutex is free now, else an empty one.
  Permit try_acquire();

 private:
  friend class Permit;
  // Holds its one permit while nobody holds the mutex.
  Notify free_;
};

}  // namespace tessivar::runtime
