/*
 * Each woken waiter calls notify_one again, so a single raise travels down the queue and its
 * permit remains.
 */
#include "runtime/latch.hpp"

namespace tessivar::runtime {

void Latch::raise() {
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  wake_.notify_one();
}

asio::awaitable<bool> Latch::wait() {
  if (raised()) co_return true;
  if (!co_await wake_.wait()) co_return false;
  wake_.notify_one();
  co_return true;
}

}  // namespace tessivar::runtime
