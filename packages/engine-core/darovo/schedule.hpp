// darovo/schedule: a bot's schedule triggers. Owns reading interval texts
// and cron lines with the messages the user sees, the next flight time of a
// schedule on the local calendar, and the due-flight pass that decides at
// each scheduler pass which launched bots fly, missed times included.
#pragma once

#include "base/result.hpp"
#include "platform/local_zone.hpp"
#include "records/flight_plan.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessivar::darovo {
class DarovoStore;
}

namespace tessivar::darovo::schedule {

inline constexpr std::uint64_t kMinIntervalSecs = 60;
inline constexpr std::uint64_t kMaxIntervalSecs = 2'592'000;  // 30 days
// How far the cron search looks, from its first candidate.
inline constexpr std::chrono::days kCronHorizon{1464};
// Local times tried per next time; skipped ones are passed over.
inline constexpr int kCronCandidates = 4;
// Catch-up advances per bot and pass, so one pass stays short after weeks
// of downtime; the rest is caught up on later passes.
inline constexpr std::size_t kMaxAdvances = 100'000;
// A due time older than this is a missed one.
inline constexpr std::uint64_t kOnTimeMs = 120'000;

inline constexpr std::string_view kTooOften = "A bot can fly at most once a minute.";
inline constexpr std::string_view kTooRare = "The longest interval is 30 days.";
inline constexpr std::string_view kFiveFields =
    "A cron schedule has five fields: minute, hour, day of month, month, day of week.";
inline constexpr std::string_view kEveryOrCron =
    "A schedule needs either an interval (every) or a cron line, not both.";

// The allowed values of each field; days of the week 0 to 6, Sunday 0.
struct CronTable {
  std::array<bool, 60> minutes{};
  std::array<bool, 24> hours{};
  std::array<bool, 32> days{};  // 1 to 31; 0 unused
  std::array<bool, 13> months{};  // 1 to 12; 0 unused
  std::array<bool, 7> weekdays{};
  // Written as exactly "*": either one makes a date need both day fields.
  bool any_day_of_month = false;
  bool any_day_of_week = false;
  bool operator==(const CronTable&) const = default;
};

struct Interval {
  std::uint64_t seconds = 0;
  bool operator==(const Interval&) const = default;
};

using Schedule = std::variant<Interval, CronTable>;

struct DueFlight {
  std::string bot_id;
  std::string kind;  // "schedule", or "missed" for times passed unflown
  std::uint64_t at = 0;  // the scheduled time, Unix ms
  bool operator==(const DueFlight&) const = default;
};

// A number and a unit (s, m, h, d), 60 seconds to 30 days.
Result<std::uint64_t, std::string> parse_every(std::string_view text);
Result<CronTable, std::string> parse_cron(std::string_view text);
// Exactly one of the two texts given (present and not blank).
Result<Schedule, std::string> parse(const std::optional<std::string>& every, const std::optional<std::string>& cron);

// Whether the table allows the date by its day rule.
bool day_matches(const CronTable& table, std::chrono::local_days day);
// The earliest whole minute after `after` that the table allows, within
// kCronHorizon of the first candidate.
std::optional<std::chrono::local_seconds> next_cron_match(const CronTable& table, std::chrono::local_seconds after);

// The next flight time strictly after `from_ms`: intervals on a fixed grid
// from `anchor_ms`, cron lines on the zone's calendar (a repeated local time
// at its earlier instant, a skipped one passed over).
std::optional<std::uint64_t> next_after(const Schedule& schedule, std::uint64_t from_ms, std::uint64_t anchor_ms,
                                        const platform::LocalZone& zone = platform::local_zone());

// The smallest next_after of the schedules; nothing when none gives one.
std::optional<std::uint64_t> earliest_next(const std::vector<Schedule>& schedules, std::uint64_t from_ms,
                                           std::uint64_t anchor_ms,
                                           const platform::LocalZone& zone = platform::local_zone());

// The scheduled flights due at `now_ms`, at most one per bot, in bot id
// order. Moves each due bot's lastScheduledAt under the registry lock and
// writes those states after releasing it (failures ignored).
std::vector<DueFlight> due_flights(DarovoStore& store, std::uint64_t now_ms, const platform::LocalZone& zone);
// In the computer's zone, which is looked up (the time zone database read)
// only once a bot has a schedule: an engine without one never reads it.
std::vector<DueFlight> due_flights(DarovoStore& store, std::uint64_t now_ms);

}  // namespace tessivar::darovo::schedule

namespace tessivar::darovo::plan {

// The schedules of the plan's schedule triggers in plan order; triggers
// whose texts do not read are left out.
std::vector<schedule::Schedule> schedules(const records::FlightPlan& plan);

}  // namespace tessivar::darovo::plan
