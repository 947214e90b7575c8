/*
 * Locking takes the one stored permit out of free_; release() puts it back or passes it straight
 * to a waiter.
 */
#include "runtime/async_mutex.hpp"

namespace tessivar::runtime {

void Permit::release() {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->free_.notify_one();
}

asio::awaitable<Permit> AsyncMutex::acquire() {
  if (!co_await free_.wait()) co_return Permit{};
  co_return Permit{this};
}

Permit AsyncMutex::try_acquire() { return free_.try_take() ? Permit{this} : Permit{}; }

}  // namespace tessivar::runtime
