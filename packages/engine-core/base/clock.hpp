// clock: the wall-clock time as records and log lines store it, whole Unix
// milliseconds. A clock set before 1970 reads as 0, never as a negative.
#pragma once

#include <cstdint>

namespace tessivar::clock {

std::uint64_t unix_ms();

}  // namespace tessivar::clock
