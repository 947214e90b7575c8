/*
 * Reads the system clock as whole milliseconds and turns such counts into UTC dates with the
 * chrono calendar types.
 */
#include "base/clock.hpp"

#include <chrono>
#include <cstdio>

namespace tessivar::clock {

std::uint64_t unix_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string utc_day(std::int64_t ms) {
  using namespace std::chrono;
  // floor rounds down before 1970 too: -1 ms gives 1969-12-31, where a duration_cast would give
  // 1970-01-01.
  const year_month_day date{floor<days>(sys_time<milliseconds>(milliseconds(ms)))};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

}  // namespace tessivar::clock
