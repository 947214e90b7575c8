// Schedule triggers in Europe/Berlin: interval texts and cron lines with
// their messages, the cron search and its day rule, next flight times across
// both daylight-saving nights, the interval grid, the due-flight pass with
// its missed-flight rule and catch-up cap; and the trading-venue rule.
#include "darovo/schedule.hpp"
#include "darovo/state.hpp"
#include "darovo/store.hpp"
#include "darovo/trading.hpp"

#include "base/ascii.hpp"
#include "json/record.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::darovo::schedule {
namespace {

using namespace std::chrono;
using testing::FakeCredentialStore;
using testing::TempDir;

// The zone is loaded once and kept for the whole run, so the reference stays valid for every test.
const platform::LocalZone& berlin() {
  static const std::unique_ptr<platform::LocalZone> zone = platform::zone_named("Europe/Berlin");
  if (!zone) std::abort();  // tzdata is a setup package
  return *zone;
}

// Builds a wall-clock time with no zone attached, so a time that a zone skips, such as 02:30 on
// 2026-03-29 in Berlin, can be written too.
local_seconds wall(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0) {
  return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Unix ms of a Berlin wall-clock time that exists (the earlier when twice).
std::uint64_t berlin_ms(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0) {
  platform::LocalInfo info = berlin().get_info(wall(y, mo, d, h, mi, s));
  // An EXPECT and not an ASSERT, because an ASSERT returns without a value and doesn't compile in
  // a function that returns one.
  EXPECT_NE(info.kind, platform::LocalInfo::Kind::kNonexistent);
  return static_cast<std::uint64_t>(info.first.time_since_epoch().count()) * 1000;
}

TEST(DarovoLocalZone, TzNamesTheZoneWhenTheDatabaseHasIt) {
  // The fallback's name depends on the machine, so the cases below compare with what a missing TZ
  // gives there instead of a fixed name.
  std::string system = platform::zone_for_tz(nullptr).name();
  const struct {
    const char* tz;
    std::string name;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":Asia/Tokyo", "Asia/Tokyo"},
      {"Nowhere/City", system},
      {"", system},
      {":", system},
      {"../../etc/passwd", system},
  };
  // One leading colon is dropped before the lookup. An unknown name, an empty text, a lone colon
  // and a path that climbs out of the database all fall back to the system zone.
  for (const auto& c : cases) EXPECT_EQ(platform::zone_for_tz(c.tz).name(), c.name) << c.tz;
  // zone_named doesn't fall back: an unknown name gives a null pointer, which callers have to
  // check.
  EXPECT_EQ(platform::zone_named("Nowhere/City"), nullptr);

  // The spring gap: 02:00 to 03:00 does not occur, the clocks jump at 01:00 UTC.
  platform::LocalInfo gap = berlin().get_info(wall(2026, 3, 29, 2, 30));
  EXPECT_EQ(gap.kind, platform::LocalInfo::Kind::kNonexistent);
  // resumes is the first wall time after the gap, 03:00, and not the requested 02:30 moved on by
  // an hour.
  EXPECT_EQ(gap.resumes, wall(2026, 3, 29, 3, 0));
  platform::LocalInfo twice = berlin().get_info(wall(2026, 10, 25, 2, 30));
  EXPECT_EQ(twice.kind, platform::LocalInfo::Kind::kAmbiguous);
  // first is the summer-time pass, 00:30 UTC, and second the winter-time one, 01:30 UTC. Both read
  // 02:30 on the wall, as the next check shows for the later one.
  EXPECT_EQ(twice.second - twice.first, hours{1});
  EXPECT_EQ(berlin().to_local(twice.second), wall(2026, 10, 25, 2, 30));
}

// Pass the text the way the parser quotes it, trimmed and in lower case: " 15 Min " appears in the
// message as "15 min".
std::string quoted_interval(const std::string& text) {
  return "\"" + text + "\" is not an interval. Write a number and a unit, for example 15m, 2h or 1d.";
}

TEST(DarovoSchedule, IntervalTexts) {
  // A case without secs expects a refusal with the message. The bounds are inclusive: 60s passes
  // and 59s is too often; 720h is 30 days, 2592000 seconds, and passes, while 721h is too rare.
  // 18446744073709551615 still fits 64 bits, so with the unit d the product must be caught as too
  // rare before it wraps. One more no longer fits and is no interval.
  const struct {
    std::string text;
    std::optional<std::uint64_t> secs;
    std::string message;
  } cases[] = {
      {"15m", 900, ""},
      {"2H", 7200, ""},
      {" 1d ", 86400, ""},
      {"30d", 2592000, ""},
      {"720h", 2592000, ""},
      {"60s", 60, ""},
      {"1m", 60, ""},
      {"15M", 900, ""},
      {" 15 m ", 900, ""},
      {"+5m", 300, ""},
      {"\u3000"
       "15m\u00a0",
       900, ""},
      {"59s", std::nullopt, std::string(kTooOften)},
      {"0m", std::nullopt, std::string(kTooOften)},
      {"31d", std::nullopt, std::string(kTooRare)},
      {"721h", std::nullopt, std::string(kTooRare)},
      {"18446744073709551615d", std::nullopt, std::string(kTooRare)},
      {"18446744073709551616s", std::nullopt, quoted_interval("18446744073709551616s")},
      {"90", std::nullopt, quoted_interval("90")},
      {"15", std::nullopt, quoted_interval("15")},
      {"15X", std::nullopt, quoted_interval("15x")},
      {"1.5h", std::nullopt, quoted_interval("1.5h")},
      {" 15 Min ", std::nullopt, quoted_interval("15 min")},
      {"-5m", std::nullopt, quoted_interval("-5m")},
      {"+m", std::nullopt, quoted_interval("+m")},
      {"m", std::nullopt, quoted_interval("m")},
      {"++5m", std::nullopt, quoted_interval("++5m")},
      {"", std::nullopt, quoted_interval("")},
  };
  for (const auto& c : cases) {
    auto secs = parse_every(c.text);
    if (c.secs) {
      // Stops here on a refusal, so that *secs isn't read without a value.
      ASSERT_TRUE(secs) << c.text << ": " << secs.error();
      EXPECT_EQ(*secs, *c.secs) << c.text;
    } else {
      ASSERT_FALSE(secs) << c.text;
      EXPECT_EQ(secs.error(), c.message) << c.text;
    }
  }
}

// Lists the indexes whose flag is set. An index is the cron value itself: 1 in days is the first
// of the month, 0 in weekdays is Sunday. Taking auto lets one helper serve flag arrays of any
// length.
std::vector<unsigned> allowed(const auto& flags) {
  std::vector<unsigned> values;
  for (unsigned v = 0; v < flags.size(); ++v)
    if (flags[v]) values.push_back(v);
  return values;
}

TEST(DarovoSchedule, CronLinesAccepted) {
  auto daily = parse_cron("@daily");
  ASSERT_TRUE(daily);
  // Each shorthand has to give the same table as its five-field line, so the search needs no case
  // of its own for them.
  EXPECT_EQ(*daily, *parse_cron("0 0 * * *"));
  EXPECT_EQ(*parse_cron("@midnight"), *daily);
  EXPECT_EQ(*parse_cron(" @hourly "), *parse_cron("0 * * * *"));
  EXPECT_EQ(*parse_cron("@weekly"), *parse_cron("0 0 * * 0"));
  EXPECT_EQ(*parse_cron("@monthly"), *parse_cron("0 0 1 * *"));
  EXPECT_TRUE(daily->any_day_of_month && daily->any_day_of_week);

  auto table = parse_cron(" 5/15  1-3,+7\t*/10 2,12 7 ");
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(allowed(table->minutes), (std::vector<unsigned>{5, 20, 35, 50}));
  EXPECT_EQ(allowed(table->hours), (std::vector<unsigned>{1, 2, 3, 7}));
  EXPECT_EQ(allowed(table->days), (std::vector<unsigned>{1, 11, 21, 31}));
  EXPECT_EQ(allowed(table->months), (std::vector<unsigned>{2, 12}));
  EXPECT_EQ(allowed(table->weekdays), (std::vector<unsigned>{0}));
  EXPECT_FALSE(table->any_day_of_month || table->any_day_of_week);

  // The step is the largest 64-bit number. Adding it to 5 must not wrap round to a small minute,
  // so 5 stays the single value.
  auto huge_step = parse_cron("5/18446744073709551615 * * * *");
  ASSERT_TRUE(huge_step);
  EXPECT_EQ(allowed(huge_step->minutes), (std::vector<unsigned>{5}));

  auto weekdays = parse_cron("0 9 */1 * 0-7/2");
  ASSERT_TRUE(weekdays);
  // Steps of two from 0 reach 0, 2, 4 and 6 and pass over 7, so Sunday is in through the 0.
  EXPECT_EQ(allowed(weekdays->weekdays), (std::vector<unsigned>{0, 2, 4, 6}));
  EXPECT_FALSE(weekdays->any_day_of_month);
}

TEST(DarovoSchedule, CronLinesRefused) {
  auto field = [](const char* name, const char* text) {
    return "The cron " + std::string(name) + " field \"" + text + "\" is not valid.";
  };
  // The message names the first bad field from the left: "61 25 * * *" complains about the minute,
  // not the hour. Fields are quoted as typed, so JAN keeps its capitals. Shorthands compare with
  // case, and an unknown one such as @yearly gets the message about five fields.
  const struct {
    const char* line;
    std::string message;
  } cases[] = {
      {"0 0 0 * *", field("day of month", "0")},    {"60 * * * *", field("minute", "60")},
      {"5-3 * * * *", field("minute", "5-3")},      {"1-5-7 * * * *", field("minute", "1-5-7")},
      {"5, * * * *", field("minute", "5,")},        {",5 * * * *", field("minute", ",5")},
      {"5,,6 * * * *", field("minute", "5,,6")},    {"*/0 * * * *", field("minute", "*/0")},
      {"*/0 9 * * *", field("minute", "*/0")},      {"5/ * * * *", field("minute", "5/")},
      {"-5 * * * *", field("minute", "-5")},        {"*/-1 * * * *", field("minute", "*/-1")},
      {"a * * * *", field("minute", "a")},          {"* 24 * * *", field("hour", "24")},
      {"* * 32 * *", field("day of month", "32")},  {"* * * 0 *", field("month", "0")},
      {"* * * 13 *", field("month", "13")},         {"* * * JAN *", field("month", "JAN")},
      {"0 0 * * MON", field("day of week", "MON")}, {"* * * * 8", field("day of week", "8")},
      {"61 25 * * *", field("minute", "61")},       {"@Daily", std::string(kFiveFields)},
      {"@yearly", std::string(kFiveFields)},        {"* * * *", std::string(kFiveFields)},
      {"* * * * * *", std::string(kFiveFields)},    {"", std::string(kFiveFields)},
  };
  for (const auto& c : cases) {
    auto table = parse_cron(c.line);
    ASSERT_FALSE(table) << c.line;
    EXPECT_EQ(table.error(), c.message) << c.line;
  }
}

TEST(DarovoSchedule, OneOfEveryOrCron) {
  using Opt = std::optional<std::string>;
  // A blank text counts as left out. So "15m" with " " is an interval, while two blanks get the
  // same message as giving neither, which is also the message for giving both.
  const struct {
    Opt every;
    Opt cron;
    std::optional<Schedule> schedule;
    std::string message;
  } cases[] = {
      {"15m", std::nullopt, Schedule{Interval{900}}, ""},
      {"15m", " ", Schedule{Interval{900}}, ""},
      {"  ", "@daily", Schedule{*parse_cron("0 0 * * *")}, ""},
      {"", "0 9 * * 1", Schedule{*parse_cron("0 9 * * 1")}, ""},
      {"15m", "@daily", std::nullopt, std::string(kEveryOrCron)},
      {std::nullopt, std::nullopt, std::nullopt, std::string(kEveryOrCron)},
      {" ", "\t", std::nullopt, std::string(kEveryOrCron)},
      {"15", std::nullopt, std::nullopt, quoted_interval("15")},
      {std::nullopt, "* * *", std::nullopt, std::string(kFiveFields)},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.every, c.cron);
    if (c.schedule) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.schedule);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.message);
    }
  }
}

TEST(DarovoSchedule, NextCronMatchAndTheDayRule) {
  // The result lies strictly after the start: from 10:15 sharp the next quarter is 10:30, from
  // 10:14:59 it is 10:15. A day that no year has, 30 February, must end the search with nothing,
  // yet 29 February has to be found two years on. The search knows no zone, so it returns 02:30 on
  // 2026-03-29 although Berlin skips it; next_after deals with that.
  const struct {
    const char* line;
    local_seconds after;
    std::optional<local_seconds> next;
  } cases[] = {
      {"*/15 * * * *", wall(2026, 6, 29, 10, 7), wall(2026, 6, 29, 10, 15)},
      {"*/15 * * * *", wall(2026, 6, 29, 10, 15), wall(2026, 6, 29, 10, 30)},
      {"*/15 * * * *", wall(2026, 6, 29, 10, 14, 59), wall(2026, 6, 29, 10, 15)},
      {"*/15 * * * *", wall(2026, 12, 31, 23, 50), wall(2027, 1, 1, 0, 0)},
      {"0 0 30 2 *", wall(2026, 1, 1, 0, 0), std::nullopt},
      {"0 0 29 2 *", wall(2026, 3, 1, 0, 0), wall(2028, 2, 29, 0, 0)},
      // 2026-06-29 is a Monday. Neither day field "*": either day will do.
      {"0 9 1 * 1", wall(2026, 6, 29, 10, 0), wall(2026, 7, 1, 9, 0)},
      {"0 9 1 * 1", wall(2026, 7, 1, 10, 0), wall(2026, 7, 6, 9, 0)},
      // One "*": both must match, so Mondays only.
      {"0 9 * * 1", wall(2026, 6, 29, 10, 0), wall(2026, 7, 6, 9, 0)},
      {"0 9 1 * *", wall(2026, 6, 29, 10, 0), wall(2026, 7, 1, 9, 0)},
      // "*/1" is not "*": every day of the month, or Mondays.
      {"0 9 */1 * 1", wall(2026, 6, 29, 10, 0), wall(2026, 6, 30, 9, 0)},
      {"0 9 * * *", wall(2026, 6, 29, 10, 0), wall(2026, 6, 30, 9, 0)},
      {"0 0 * * 7", wall(2026, 6, 29, 0, 0), wall(2026, 7, 5, 0, 0)},
      {"30 2 * * *", wall(2026, 3, 29, 1, 0), wall(2026, 3, 29, 2, 30)},
      {"0 0 31 * *", wall(2026, 4, 1, 0, 0), wall(2026, 5, 31, 0, 0)},
  };
  for (const auto& c : cases) {
    auto table = parse_cron(c.line);
    ASSERT_TRUE(table) << c.line;
    EXPECT_EQ(next_cron_match(*table, c.after), c.next) << c.line << " after " << c.after.time_since_epoch().count();
  }
}

TEST(DarovoSchedule, NextAfterAcrossTheClockChanges) {
  // A cron schedule doesn't need the launch time, so the calls in this test pass 0 for it.
  Schedule at_half_two = *parse(std::nullopt, "30 2 * * *");
  // Spring: 02:00 becomes 03:00, so 02:30 does not occur; the next night's does.
  EXPECT_EQ(next_after(at_half_two, berlin_ms(2026, 3, 28, 12, 0), 0, berlin()), berlin_ms(2026, 3, 30, 2, 30));
  // Autumn: 03:00 becomes 02:00 again; the first 02:30 flies and the second
  // does not.
  std::uint64_t first = berlin_ms(2026, 10, 25, 2, 30);
  EXPECT_EQ(next_after(at_half_two, berlin_ms(2026, 10, 24, 12, 0), 0, berlin()), first);
  // A number written out, so that the expected times don't rest on berlin_ms alone.
  EXPECT_EQ(first, 1'792'888'200'000u);  // 00:30 UTC, summer time
  // Asked from the first 02:30, the second one an hour later is passed over. The next line asks
  // from that second pass and must get the same answer.
  EXPECT_EQ(next_after(at_half_two, first, 0, berlin()), berlin_ms(2026, 10, 26, 2, 30));
  EXPECT_EQ(next_after(at_half_two, first + 3'600'000, 0, berlin()), berlin_ms(2026, 10, 26, 2, 30));

  // Every minute: the skipped hour is stepped over as a whole, and the
  // repeated one is flown once, at its first pass.
  Schedule minutely = *parse(std::nullopt, "* * * * *");
  // In real time this is one minute on: 01:59 winter time is followed directly by 03:00 summer
  // time.
  EXPECT_EQ(next_after(minutely, berlin_ms(2026, 3, 29, 1, 59), 0, berlin()), berlin_ms(2026, 3, 29, 3, 0));
  // 3'660'000 ms are 61 minutes: one to the end of the first pass and 60 for the repeated hour,
  // which is not flown again.
  EXPECT_EQ(next_after(minutely, berlin_ms(2026, 10, 25, 2, 59), 0, berlin()),
            berlin_ms(2026, 10, 25, 2, 59) + 3'660'000);  // 03:00 winter time
  // Started inside the repeated hour, the next time still lies after it.
  std::uint64_t second_pass = first + 3'600'000;  // 02:30 winter time
  EXPECT_EQ(next_after(minutely, second_pass, 0, berlin()), second_pass + 60'000);

  Schedule quarter = *parse(std::nullopt, "*/15 * * * *");
  // Starts half a second past the quarter, so a start that isn't on a whole second must not bring
  // 10:15 back.
  EXPECT_EQ(next_after(quarter, berlin_ms(2026, 6, 29, 10, 15) + 500, 0, berlin()), berlin_ms(2026, 6, 29, 10, 30));
  EXPECT_EQ(next_after(*parse(std::nullopt, "0 0 30 2 *"), berlin_ms(2026, 6, 29, 10, 0), 0, berlin()), std::nullopt);
}

TEST(DarovoSchedule, IntervalGridKeepsItsPhase) {
  Schedule every15 = Schedule{Interval{900}};
  // The 20 seconds are the phase to keep: the grid is 10:15:20, 10:30:20 and so on, not the
  // quarters of the clock. From 10:22:00, 1300 seconds after the launch, one whole interval of 900
  // has passed, so the second grid point, 10:30:20, is next. A start before the launch gets the
  // first grid point and not the launch itself.
  std::uint64_t launched = berlin_ms(2026, 6, 29, 10, 0, 20);
  const struct {
    std::uint64_t from;
    std::uint64_t next;
  } cases[] = {
      {launched, berlin_ms(2026, 6, 29, 10, 15, 20)},
      {berlin_ms(2026, 6, 29, 10, 15, 20), berlin_ms(2026, 6, 29, 10, 30, 20)},
      {berlin_ms(2026, 6, 29, 10, 22, 0), berlin_ms(2026, 6, 29, 10, 30, 20)},
      {berlin_ms(2026, 6, 29, 10, 30, 19), berlin_ms(2026, 6, 29, 10, 30, 20)},
      {berlin_ms(2026, 6, 29, 9, 0, 0), berlin_ms(2026, 6, 29, 10, 15, 20)},
  };
  for (const auto& c : cases) EXPECT_EQ(next_after(every15, c.from, launched, berlin()), c.next);
  // Close to the top of the range the sum would wrap to a time long past; it has to stop at the
  // largest value instead.
  EXPECT_EQ(next_after(Schedule{Interval{900}}, UINT64_MAX - 5, 0, berlin()), UINT64_MAX);
}

// A store built directly, with bots set by hand instead of saved and launched, so a test can
// choose any launch time and last scheduled time.
struct DueStore {
  TempDir dir;
  DarovoStore store{dir / "darovo", std::make_shared<FakeCredentialStore>()};

  void bot(const std::string& id, const std::string& triggers, const records::BotState& state,
           const char* missed = "skip") {
    auto plan = json::read<records::FlightPlan>(R"({"id":")" + id + R"(","name":"n","missedFlights":")" + missed +
                                                R"(","triggers":)" + triggers + "}");
    ASSERT_TRUE(plan) << plan.error().message;
    // Goes into the registry alone and writes no file. A state file found afterwards was therefore
    // written by due_flights.
    store.with_registry([&](Registry& r) { r.bots[id] = BotEntry{state, *plan}; });
  }
  records::BotState state_of(const std::string& id) {
    return store.with_registry([&](Registry& r) { return r.bots[id].state; });
  }
};

// Leaving last out means that nothing has been scheduled since the launch; the search for the next
// time then starts from the launch time.
records::BotState launched_state(std::uint64_t at, std::optional<std::uint64_t> last = std::nullopt) {
  records::BotState state;
  state.launched = true;
  state.launched_at = at;
  state.last_scheduled_at = last;
  return state;
}

TEST(DarovoSchedule, DueFlightsAfterTheEngineWasAway) {
  const std::string hourly = R"([{"type":"schedule","every":"1h"}])";
  std::uint64_t nine = berlin_ms(2026, 6, 29, 9, 0);
  std::uint64_t ten = berlin_ms(2026, 6, 29, 10, 0);
  std::uint64_t two = berlin_ms(2026, 6, 29, 14, 0);
  // Launched at 9:00 and last flown at 10:00, the bot has 11:00 to 14:00 behind it. Just the
  // latest, 14:00, can become a flight. Up to 120'000 ms after it the flight is on time and called
  // "schedule", whatever the rule for missed flights. One millisecond more makes it missed:
  // fly_once flies it, skip drops it.
  const struct {
    const char* missed;
    std::uint64_t now;
    std::vector<DueFlight> due;
  } cases[] = {
      {"fly_once", berlin_ms(2026, 6, 29, 14, 30), {{"bot", "missed", two}}},
      {"skip", berlin_ms(2026, 6, 29, 14, 30), {}},
      {"skip", berlin_ms(2026, 6, 29, 14, 1), {{"bot", "schedule", two}}},
      {"skip", two + 120'000, {{"bot", "schedule", two}}},
      {"fly_once", two + 120'001, {{"bot", "missed", two}}},
  };
  for (const auto& c : cases) {
    DueStore s;
    s.bot("bot", hourly, launched_state(nine, ten), c.missed);
    EXPECT_EQ(due_flights(s.store, c.now, berlin()), c.due) << c.missed << " " << c.now;
    records::BotState state = s.state_of("bot");
    // Moves on to 14:00 even when skip dropped the flight; otherwise the same missed times would
    // be found again at the next pass.
    EXPECT_EQ(state.last_scheduled_at, two);
    EXPECT_EQ(state::read(state::state_file(s.store.root, "bot")), state);
    Schedule every_hour = Schedule{Interval{3600}};
    EXPECT_EQ(next_after(every_hour, *state.last_scheduled_at, nine, berlin()), berlin_ms(2026, 6, 29, 15, 0));
    // The next pass before 15:00 finds nothing.
    EXPECT_EQ(due_flights(s.store, c.now + 60'000, berlin()), std::vector<DueFlight>{});
  }
}

TEST(DarovoSchedule, DueFlightsPassOverWhatIsNotDue) {
  DueStore s;
  // Noon lies on a quarter, so the two bots with a due cron line have a due time equal to now.
  std::uint64_t now = berlin_ms(2026, 6, 29, 12, 0);
  const std::string quarter = R"([{"type":"schedule","cron":"*/15 * * * *"}])";
  records::BotState grounded = launched_state(now - 3'600'000);
  grounded.launched = false;
  records::BotState no_launch_time;
  no_launch_time.launched = true;
  s.bot("a-grounded", quarter, grounded);
  s.bot("b-no-time", quarter, no_launch_time);
  s.bot("c-no-schedule", R"([{"type":"bot_event","event":"done"}])", launched_state(now - 3'600'000));
  // Neither trigger can give a time: 5s is below the shortest interval, and 30 February doesn't
  // occur. That must not keep the bots after it from being checked.
  s.bot("d-broken", R"([{"type":"schedule","every":"5s"},{"type":"schedule","cron":"0 0 30 2 *"}])",
        launched_state(now - 3'600'000));
  // Launched a minute ago, so the first hourly time is still 59 minutes off.
  s.bot("e-later", R"([{"type":"schedule","every":"1h"}])", launched_state(now - 60'000));
  // The daily trigger is not due, the cron line is: launched at 11:50, its next quarter is 12:00.
  // One due trigger is enough, and the bot gets one flight.
  s.bot("f-due", R"([{"type":"schedule","every":"1d"},{"type":"schedule","cron":"*/15 * * * *"}])",
        launched_state(now - 600'000));
  s.bot("g-due", quarter, launched_state(now - 600'000));

  EXPECT_EQ(due_flights(s.store, now, berlin()),
            (std::vector<DueFlight>{{"f-due", "schedule", now}, {"g-due", "schedule", now}}));
  // A bot without a due flight keeps its state and gets no state file, so a pass with nothing to
  // do leaves the disk alone.
  for (const char* id : {"a-grounded", "b-no-time", "c-no-schedule", "d-broken", "e-later"}) {
    EXPECT_EQ(s.state_of(id).last_scheduled_at, std::nullopt) << id;
    EXPECT_FALSE(std::filesystem::exists(state::state_file(s.store.root, id))) << id;
  }
}

TEST(DarovoSchedule, CatchUpStopsAtTheAdvanceCap) {
  DueStore s;
  std::uint64_t launched = berlin_ms(2026, 3, 1, 0, 0);
  // 100 days of minutes are 144'000 due times, more than one pass works through.
  std::uint64_t now = launched + 100ull * 86'400'000;
  s.bot("bot", R"([{"type":"schedule","cron":"* * * * *"}])", launched_state(launched), "fly_once");
  // The first minute after the launch plus kMaxAdvances steps of a minute. The spring clock change
  // may fall in between without harm: the skipped hour takes no real time, so neighbouring times
  // stay 60'000 ms apart.
  std::uint64_t capped = launched + (kMaxAdvances + 1) * 60'000;
  EXPECT_EQ(due_flights(s.store, now, berlin()), (std::vector<DueFlight>{{"bot", "missed", capped}}));
  // The place reached is stored, so the next pass starts there and not at the launch again.
  EXPECT_EQ(s.state_of("bot").last_scheduled_at, capped);
  // The next pass goes on from there and reaches now.
  EXPECT_EQ(due_flights(s.store, now, berlin()), (std::vector<DueFlight>{{"bot", "schedule", now}}));
}

}  // namespace
}  // namespace tessivar::darovo::schedule

namespace tessivar::darovo::plan {
namespace {

TEST(DarovoTrading, OnlyReadingGoesToAVenue) {
  // Pins the length of the list, so adding or removing a domain has to be done here as well.
  EXPECT_EQ(kTradingDomains.size(), 66u);
  // A host is a venue when it equals a listed domain or ends in one after a dot, whatever its
  // case, outer white space or closing dots. More letters in front, or the domain in the middle of
  // a longer name, don't count. At a venue just GET and HEAD pass, in any case; an empty method or
  // one with a space in front is refused. Elsewhere the method doesn't matter.
  const struct {
    const char* host;
    const char* method;
    bool venue;
    bool allowed;
  } cases[] = {
      {"binance.com", "GET", true, true},
      {"binance.com", "get", true, true},
      {"binance.com", "head", true, true},
      {"binance.com", "POST", true, false},
      {"binance.com", "PUT", true, false},
      {"binance.com", "DELETE", true, false},
      {"binance.com", "", true, false},
      {"binance.com", " GET", true, false},
      {"api.binance.com", "POST", true, false},
      {"a.b.kraken.com", "PATCH", true, false},
      {"API.Binance.COM", "post", true, false},
      {"  binance.com\u00a0", "post", true, false},
      {"binance.com.", "POST", true, false},
      {"binance.com..", "POST", true, false},
      {"trading212.com", "POST", true, false},
      {"notbinance.com", "POST", false, true},
      {"binance.com.evil.example", "POST", false, true},
      {"binance.co", "POST", false, true},
      {"example.com", "DELETE", false, true},
      {"", "POST", false, true},
      {".", "POST", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trading_host(c.host), c.venue) << c.host;
    EXPECT_EQ(trading_request_allowed(c.host, c.method), c.allowed) << c.host << " " << c.method;
  }
  for (std::string_view domain : kTradingDomains) {
    EXPECT_TRUE(is_trading_host(domain)) << domain;
    // Hosts match in any case and with closing dots, so the list itself is held to one form: lower
    // case and no dot at the end.
    EXPECT_EQ(ascii::lower(domain), domain);
    EXPECT_FALSE(domain.ends_with('.'));
  }
}

}  // namespace
}  // namespace tessivar::darovo::plan
