// platform/local_zone: the computer's local time zone with its daylight-saving
// rules, over the system's time-zone database. Owns choosing the zone (TZ,
// then the system's own, then UTC) and the two questions callers ask of it:
// the wall-clock time of an instant, and which instants a wall-clock time
// stands for. Calendar arithmetic on the local times is std::chrono's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace tessivar::platform {

// What one local time stands for.
struct LocalInfo {
  enum class Kind {
    kUnique,       // exists once
    kNonexistent,  // skipped when the clocks went forward
    kAmbiguous,    // repeated when the clocks went back
  };
  Kind kind = Kind::kUnique;
  // The instant (kUnique), the earlier of the two (kAmbiguous), or the
  // instant the clocks jumped (kNonexistent).
  std::chrono::sys_seconds first{};
  std::chrono::sys_seconds second{};  // the later instant of kAmbiguous
  // kNonexistent: the first local time after the skipped stretch.
  std::chrono::local_seconds resumes{};
};

class LocalZone {
 public:
  // UTC.
  LocalZone() = default;

  std::string name() const;
  std::chrono::local_seconds to_local(std::chrono::sys_seconds instant) const;
  LocalInfo get_info(std::chrono::local_seconds local) const;

 private:
  friend std::unique_ptr<LocalZone> zone_named(std::string_view name);
  explicit LocalZone(const date::time_zone* zone) : zone_(zone) {}
  const date::time_zone* zone_ = nullptr;  // nullptr: UTC; the database owns it
};

// The zone that a TZ value names (a leading ":" dropped) when the database
// has it, else the system's configured zone, else UTC; nullptr is TZ unset.
LocalZone zone_for_tz(const char* tz);

// zone_for_tz of the process's TZ, chosen once per process.
const LocalZone& local_zone();

// Nothing when the database has no zone of that name.
std::unique_ptr<LocalZone> zone_named(std::string_view name);

}  // namespace tessivar::platform
