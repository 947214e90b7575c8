/*
 * Turns interval texts and cron lines into schedules and works out which launched bots are due to
 * fly. parse() hands its one text to parse_every() or parse_cron(), and next_after() then counts
 * grid periods for an Interval or searches the local calendar for a CronTable. earliest_next()
 * takes the minimum over a bot's schedules, and due_in() steps that forward from the bot's last
 * scheduled time to the latest one not after now. Bot states change inside with_registry(), and
 * copies of them are saved once that call has returned.
 */
#include "darovo/schedule.hpp"

#include "base/ascii.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "darovo/state.hpp"
#include "darovo/store.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::darovo::schedule {

namespace {

using namespace std::chrono;

std::string not_an_interval(std::string_view lowered) {
  return "\"" + std::string(lowered) + "\" is not an interval. Write a number and a unit, for example 15m, 2h or 1d.";
}

// 0 marks an unknown unit, which parse_every() tests before it multiplies. Only lower-case letters
// match, so the caller lowers the text first.
std::uint64_t unit_seconds(char unit) {
  switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    default: return 0;
  }
}

struct CronField {
  std::string_view name;
  unsigned lowest;
  unsigned highest;
};

// In the order the fields stand in a cron line; parse_cron() uses the same index for both. Day of
// week runs to 7 because 0 and 7 both mean Sunday.
constexpr CronField kCronFields[] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day of month", 1, 31}, {"month", 1, 12}, {"day of week", 0, 7},
};

struct CronAlias {
  std::string_view alias;
  std::string_view line;
};

// Compared exactly after trimming, so "@Daily" matches nothing and is then refused as one field
// instead of five.
constexpr CronAlias kCronAliases[] = {
    {"@hourly", "0 * * * *"}, {"@daily", "0 0 * * *"},   {"@midnight", "0 0 * * *"},
    {"@weekly", "0 0 * * 0"}, {"@monthly", "0 0 1 * *"},
};

// The pieces of a text between runs of Unicode white space.
std::vector<std::string_view> split_space(std::string_view text) {
  // The pieces are views into `text` and must not outlive it.
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    // White space can be several bytes long in UTF-8, so the index moves on by the length found.
    std::size_t space = utf8::space_at(text, i);
    if (space > 0) {
      i += space;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && utf8::space_at(text, i) == 0) ++i;
    pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

// Marks the values of one comma-separated field in `allowed` (index =
// value); false when any piece breaks the rules.
template <std::size_t N>
bool read_field(std::string_view text, const CronField& field, std::array<bool, N>& allowed) {
  // Gathered here and copied at the end, so a field that fails halfway leaves `allowed` as it was.
  std::array<bool, 60> marks{};  // every field's values fit below 60
  std::size_t from = 0;
  for (;;) {
    std::size_t comma = text.find(',', from);
    std::string_view piece = text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    // Covers an empty text, "1,,2" and a trailing comma; in the last case `from` equals the text's
    // size, where substr gives an empty view.
    if (piece.empty()) return false;
    std::string_view range = piece;
    std::uint64_t step = 1;
    bool stepped = false;
    if (std::size_t slash = piece.find('/'); slash != std::string_view::npos) {
      range = piece.substr(0, slash);
      auto parsed = ascii::parse_u64(piece.substr(slash + 1));
      // A step of 0 would keep the marking loop below from ever ending.
      if (!parsed || *parsed < 1) return false;
      step = *parsed;
      stepped = true;
    }
    std::uint64_t low = field.lowest;
    std::uint64_t high = field.highest;
    if (range != "*") {
      std::size_t dash = range.find('-');
      auto a = ascii::parse_u64(range.substr(0, dash));
      if (!a) return false;
      low = *a;
      if (dash != std::string_view::npos) {
        auto b = ascii::parse_u64(range.substr(dash + 1));
        if (!b || *b < low) return false;
        high = *b;
      } else if (!stepped) {
        // A lone value stands for itself, but with a step it runs to the field's top: in minutes,
        // "10" allows 10, while "10/20" allows 10, 30 and 50.
        high = low;
      }
    }
    // Capping `high` keeps each index in the loop below inside `marks`, so this check has to come
    // before it.
    if (low < field.lowest || high > field.highest) return false;
    // Saturating, so a step near 2^64 cannot wrap back below `high`.
    for (std::uint64_t v = low; v <= high; v = saturating::add(v, step)) marks[v] = true;
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  // `marks` can be longer than `allowed`, so unmarked values are skipped before `allowed` is
  // indexed. For days of the week, "5-7" sets 5, 6 and 0.
  for (std::size_t v = 0; v < marks.size(); ++v) {
    if (!marks[v]) continue;
    // Day of week 7 is Sunday, stored as 0.
    allowed[v == 7 && N == 7 ? 0 : v] = true;
  }
  return true;
}

std::string bad_field(const CronField& field, std::string_view text) {
  return "The cron " + std::string(field.name) + " field \"" + std::string(text) + "\" is not valid.";
}

// Counts whole periods since the anchor and adds one, so a time exactly on the grid gives the one
// after it. With 900 seconds, anchor 1,000,000 and from 2,000,000, one period has passed, and the
// result is 1,000,000 + 2 * 900,000 = 2,800,000.
std::optional<std::uint64_t> next_interval(std::uint64_t seconds, std::uint64_t from, std::uint64_t anchor) {
  std::uint64_t step = saturating::mul(seconds, 1000);
  if (step == 0) return std::nullopt;
  // The subtraction below would wrap for a time before the anchor. The first grid time is one step
  // after the anchor, not the anchor itself.
  if (from < anchor) return saturating::add(anchor, step);
  std::uint64_t periods = saturating::add((from - anchor) / step, 1);
  return saturating::add(anchor, saturating::mul(periods, step));
}

// Up to kCronCandidates local times are tried. A skipped one resumes the
// search where the local clock resumes: every minute inside the skipped
// stretch is skipped too, and going on minute by minute would spend the
// candidates there and leave a '* * * * *' line without a next time for
// good. A repeated one gives its earlier instant, or its later one when
// only that lies after `from` (a start inside the repeated hour).
std::optional<std::uint64_t> next_cron(const CronTable& table, std::uint64_t from, const platform::LocalZone& zone) {
  // Dropping the milliseconds loses nothing, since next_cron_match() rounds down to the minute
  // anyway.
  sys_seconds start{seconds{static_cast<std::int64_t>(from / 1000)}};
  local_seconds after = zone.to_local(start);
  for (int tried = 0; tried < kCronCandidates; ++tried) {
    auto candidate = next_cron_match(table, after);
    if (!candidate) return std::nullopt;
    platform::LocalInfo info = zone.get_info(*candidate);
    if (info.kind == platform::LocalInfo::Kind::kNonexistent) {
      // One second early, because next_cron_match() starts at the next whole minute: if the clock
      // jumps from 02:00 to 03:00, 02:59:59 makes 03:00 the next time tried. The max keeps the
      // search from going back.
      after = std::max(*candidate, info.resumes - seconds{1});
      continue;
    }
    auto ms_of = [](sys_seconds t) -> std::optional<std::uint64_t> {
      // A time before 1970 has no unsigned form and would wrap to a huge one.
      if (t.time_since_epoch().count() < 0) return std::nullopt;
      return static_cast<std::uint64_t>(t.time_since_epoch().count()) * 1000;
    };
    auto at = ms_of(info.first);
    if (info.kind == platform::LocalInfo::Kind::kAmbiguous && (!at || *at <= from)) at = ms_of(info.second);
    return at;
  }
  return std::nullopt;
}

}  // namespace

// The last character is the unit, and the rest, trimmed again, must be a whole number: "2 H" gives
// 2 * 3600 = 7200 seconds.
Result<std::uint64_t, std::string> parse_every(std::string_view text) {
  std::string lowered = ascii::lower(utf8::trim_space(text));
  if (lowered.empty()) return Err(not_an_interval(lowered));
  std::uint64_t unit = unit_seconds(lowered.back());
  if (unit == 0) return Err(not_an_interval(lowered));
  auto number = ascii::parse_u64(utf8::trim_space(std::string_view(lowered).substr(0, lowered.size() - 1)));
  if (!number) return Err(not_an_interval(lowered));
  // A product past 64 bits saturates, so it is refused as too long.
  std::uint64_t secs = saturating::mul(*number, unit);
  // Both limits are inclusive: "60s" and "30d" pass, "59s" and "31d" do not.
  if (secs < kMinIntervalSecs) return Err(std::string(kTooOften));
  if (secs > kMaxIntervalSecs) return Err(std::string(kTooRare));
  return secs;
}

Result<CronTable, std::string> parse_cron(std::string_view text) {
  std::string_view line = utf8::trim_space(text);
  for (const CronAlias& alias : kCronAliases)
    if (line == alias.alias) line = alias.line;
  std::vector<std::string_view> fields = split_space(line);
  if (fields.size() != 5) return Err(std::string(kFiveFields));
  CronTable table;
  // Fields are checked in order: the first that breaks a rule is named.
  if (!read_field(fields[0], kCronFields[0], table.minutes)) return Err(bad_field(kCronFields[0], fields[0]));
  if (!read_field(fields[1], kCronFields[1], table.hours)) return Err(bad_field(kCronFields[1], fields[1]));
  if (!read_field(fields[2], kCronFields[2], table.days)) return Err(bad_field(kCronFields[2], fields[2]));
  if (!read_field(fields[3], kCronFields[3], table.months)) return Err(bad_field(kCronFields[3], fields[3]));
  if (!read_field(fields[4], kCronFields[4], table.weekdays)) return Err(bad_field(kCronFields[4], fields[4]));
  table.any_day_of_month = fields[2] == "*";
  table.any_day_of_week = fields[4] == "*";
  return table;
}

Result<Schedule, std::string> parse(const std::optional<std::string>& every, const std::optional<std::string>& cron) {
  std::string_view every_text = every ? utf8::trim_space(*every) : std::string_view();
  std::string_view cron_text = cron ? utf8::trim_space(*cron) : std::string_view();
  // True when both are blank and when both are given, so one message serves both cases.
  if (every_text.empty() == cron_text.empty()) return Err(std::string(kEveryOrCron));
  if (!every_text.empty()) {
    auto secs = parse_every(every_text);
    if (!secs) return Err(std::move(secs).error());
    return Schedule{Interval{*secs}};
  }
  auto table = parse_cron(cron_text);
  if (!table) return Err(std::move(table).error());
  return Schedule{std::move(*table)};
}

// With neither day field a star, one match is enough: "0 0 13 * 5" allows each 13th and each
// Friday. With a star on one side, that side allows all days, so the other alone decides.
bool day_matches(const CronTable& table, local_days day) {
  year_month_day date{day};
  bool by_month_day = table.days[static_cast<unsigned>(date.day())];
  bool by_week_day = table.weekdays[weekday{day}.c_encoding()];
  if (table.any_day_of_month || table.any_day_of_week) return by_month_day && by_week_day;
  return by_month_day || by_week_day;
}

// Tests month, day, hour and minute in turn and jumps to the start of the next unit at the first
// that fails, so no allowed minute is passed over. For "30 9 * * 1" after Monday 10:15, it goes
// hour by hour to Tuesday, day by day to the next Monday, then to 09:00 and on to 09:30.
std::optional<local_seconds> next_cron_match(const CronTable& table, local_seconds after) {
  local_seconds candidate = floor<minutes>(after) + minutes{1};
  // Ends the search for a line that never matches, such as one for 30 February.
  const local_seconds end = candidate + kCronHorizon;
  while (candidate < end) {
    local_days day = floor<days>(candidate);
    year_month_day date{day};
    if (!table.months[static_cast<unsigned>(date.month())]) {
      // Adding a month to a year_month carries December into January of the next year.
      year_month next = date.year() / date.month() + months{1};
      candidate = local_days{next / 1};
      continue;
    }
    if (!day_matches(table, day)) {
      candidate = day + days{1};
      continue;
    }
    hh_mm_ss time{candidate - day};
    if (!table.hours[time.hours().count()]) {
      // From 23:00 this lands on the next day, so the loop starts over with the month and day
      // tests.
      candidate = floor<hours>(candidate) + hours{1};
      continue;
    }
    if (!table.minutes[time.minutes().count()]) {
      candidate += minutes{1};
      continue;
    }
    return candidate;
  }
  return std::nullopt;
}

// Only intervals use the anchor, and only cron tables use the zone.
std::optional<std::uint64_t> next_after(const Schedule& schedule, std::uint64_t from_ms, std::uint64_t anchor_ms,
                                        const platform::LocalZone& zone) {
  if (const auto* interval = std::get_if<Interval>(&schedule))
    return next_interval(interval->seconds, from_ms, anchor_ms);
  return next_cron(std::get<CronTable>(schedule), from_ms, zone);
}

std::optional<std::uint64_t> earliest_next(const std::vector<Schedule>& schedules, std::uint64_t from,
                                           std::uint64_t anchor, const platform::LocalZone& zone) {
  std::optional<std::uint64_t> best;
  for (const Schedule& s : schedules) {
    auto next = next_after(s, from, anchor, zone);
    if (next && (!best || *next < *best)) best = next;
  }
  return best;
}

namespace {

// `zone` none: the computer's, looked up at the first bot with a schedule.
std::vector<DueFlight> due_in(DarovoStore& store, std::uint64_t now_ms, const platform::LocalZone* given) {
  const platform::LocalZone* zone_at = given;
  std::vector<std::pair<std::string, records::BotState>> to_write;
  std::vector<DueFlight> due = store.with_registry([&](Registry& registry) {
    std::vector<DueFlight> found;
    for (auto& [id, entry] : registry.bots) {
      records::BotState& state = entry.state;
      // The launch time is needed as well as the flag, since it anchors the interval grid.
      if (!state.launched || !state.launched_at) continue;
      std::vector<Schedule> schedules = plan::schedules(entry.plan);
      if (schedules.empty()) continue;
      if (zone_at == nullptr) zone_at = &platform::local_zone();
      const platform::LocalZone& zone = *zone_at;
      std::uint64_t anchor = *state.launched_at;
      // The result is strictly later than the last scheduled time, so a time already dealt with is
      // not found again.
      auto first = earliest_next(schedules, state.last_scheduled_at.value_or(anchor), anchor, zone);
      if (!first || *first > now_ms) continue;
      // Moves on to the latest time due, so a row of missed times gives at most one flight. With
      // 15m anchored and last scheduled at 10:00 and now 11:07, this goes from 10:15 to 11:00,
      // which is seven minutes late and so counts as missed.
      std::uint64_t last = *first;
      for (std::size_t advances = 0; advances < kMaxAdvances; ++advances) {
        auto next = earliest_next(schedules, last, anchor, zone);
        if (!next || *next > now_ms) break;
        last = *next;
      }
      // Set even when nothing flies below, so times passed over by the plan's choice do not come
      // up again.
      state.last_scheduled_at = last;
      to_write.emplace_back(id, state);
      // `last` is never after `now_ms` here, so the subtraction cannot wrap.
      if (now_ms - last <= kOnTimeMs) found.push_back(DueFlight{id, "schedule", last});
      else if (entry.plan.missed_flights == records::MissedFlights::FlyOnce)
        found.push_back(DueFlight{id, "missed", last});
    }
    return found;
  });
  // Unreported: the new time stays in memory and reaches the file with the
  // bot's next state write.
  for (const auto& [id, state] : to_write) (void)save_state(store.root, id, state);
  return due;
}

}  // namespace

std::vector<DueFlight> due_flights(DarovoStore& store, std::uint64_t now_ms, const platform::LocalZone& zone) {
  return due_in(store, now_ms, &zone);
}

std::vector<DueFlight> due_flights(DarovoStore& store, std::uint64_t now_ms) { return due_in(store, now_ms, nullptr); }

}  // namespace tessivar::darovo::schedule

namespace tessivar::darovo::plan {

std::vector<schedule::Schedule> schedules(const records::FlightPlan& plan) {
  std::vector<schedule::Schedule> found;
  for (const records::Trigger& trigger : plan.triggers) {
    const auto* scheduled = std::get_if<records::TriggerSchedule>(&trigger);
    if (!scheduled) continue;
    auto parsed = schedule::parse(scheduled->every, scheduled->cron);
    // One trigger that does not parse leaves the plan's other schedules working.
    if (parsed) found.push_back(std::move(*parsed));
  }
  return found;
}

}  // namespace tessivar::darovo::plan
