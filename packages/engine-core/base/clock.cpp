#include "base/clock.hpp"

#include <chrono>

namespace tessivar::clock {

std::uint64_t unix_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tessivar::clock
