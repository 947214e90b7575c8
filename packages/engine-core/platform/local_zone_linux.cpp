/*
 * Picks a time zone from the date library's database and converts between instants and wall-clock
 * times in it. The choice falls through from the zone TZ names to the system's own and then to a
 * LocalZone with a null pointer, which the conversions treat as UTC without asking the database.
 * Lookups that throw become null here, so a bad name moves on to the next choice.
 */
#include "platform/local_zone.hpp"

#include <date/tz.h>

#include <cstdlib>
#include <exception>

namespace tessivar::platform {

namespace {

date::local_seconds to_date_local(std::chrono::local_seconds local) {
  return date::local_seconds{local.time_since_epoch()};
}

// The database throws for a name it lacks and for a system without a zone.
const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) { return nullptr; }
}

const date::time_zone* system_zone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) { return nullptr; }
}

}  // namespace

LocalZone zone_for_tz(const char* tz) {
  if (tz != nullptr) {
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    // An empty TZ, or a lone ":", is handled like an unset one and goes on to the system's zone.
    if (!name.empty()) {
      if (auto named = zone_named(name)) return *named;
    }
  }
  if (const date::time_zone* own = system_zone()) {
    if (auto named = zone_named(own->name())) return *named;
  }
  return LocalZone{};
}

std::string LocalZone::name() const { return zone_ == nullptr ? "UTC" : std::string(zone_->name()); }

std::chrono::local_seconds LocalZone::to_local(std::chrono::sys_seconds instant) const {
  if (zone_ == nullptr) return std::chrono::local_seconds{instant.time_since_epoch()};
  // The offset holds between two of the zone's changes: a catch-up that
  // walks minute by minute asks the database once per stretch, not once per
  // minute. Per thread, so no lock.
  struct Stretch {
    const date::time_zone* zone = nullptr;
    std::chrono::sys_seconds begin{};
    std::chrono::sys_seconds end{};
    std::chrono::seconds offset{};
  };
  thread_local Stretch last;
  // The end is exclusive, so the instant of a change belongs to the next stretch. The zone is
  // compared too, since one thread may use several LocalZones; a new thread's null zone never
  // matches here.
  if (last.zone != zone_ || instant < last.begin || instant >= last.end) {
    date::sys_info info = zone_->get_info(instant);
    last = Stretch{zone_, info.begin, info.end, info.offset};
  }
  return std::chrono::local_seconds{instant.time_since_epoch() + last.offset};
}

LocalInfo LocalZone::get_info(std::chrono::local_seconds local) const {
  if (zone_ == nullptr) return LocalInfo{LocalInfo::Kind::kUnique, std::chrono::sys_seconds{local.time_since_epoch()}};
  date::local_info info = zone_->get_info(to_date_local(local));
  auto instant = [&](const date::sys_info& at) {
    return std::chrono::sys_seconds{local.time_since_epoch() - at.offset};
  };
  switch (info.result) {
    case date::local_info::nonexistent: {
      // The second stretch begins at the jump. When 02:00 at +1 h becomes 03:00 at +2 h, a local
      // 02:30 gives the instant 01:00 UTC and resumes at 03:00.
      std::chrono::sys_seconds jump = info.second.begin;
      return LocalInfo{LocalInfo::Kind::kNonexistent, jump, jump,
                       std::chrono::local_seconds{jump.time_since_epoch() + info.second.offset}};
    }
    case date::local_info::ambiguous:
      // The stretch before the change has the larger offset, hence the earlier instant: 02:30 is
      // 00:30 UTC at +2 h and 01:30 UTC at +1 h.
      return LocalInfo{LocalInfo::Kind::kAmbiguous, instant(info.first), instant(info.second)};
    default: return LocalInfo{LocalInfo::Kind::kUnique, instant(info.first)};
  }
}

const LocalZone& local_zone() {
  static const LocalZone zone = zone_for_tz(std::getenv("TZ"));
  return zone;
}

std::unique_ptr<LocalZone> zone_named(std::string_view name) {
  const date::time_zone* zone = find_zone(name);
  if (zone == nullptr) return nullptr;
  // The constructor is private: this friend can call it, std::make_unique could not.
  return std::unique_ptr<LocalZone>(new LocalZone(zone));
}

}  // namespace tessivar::platform
