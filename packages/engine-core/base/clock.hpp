// clock: the wall-clock time as records and log lines store it, whole Unix
// milliseconds. A clock set before 1970 reads as 0, never as a negative.
#pragma once

#include <cstdint>
#include <string>

namespace tessivar::clock {

std::uint64_t unix_ms();

// The UTC date of a Unix time in ms, "YYYY-MM-DD".
std::string utc_day(std::int64_t ms);

}  // namespace tessivar::clock
