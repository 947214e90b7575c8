// The scheduler task with a short period over a test engine: the first pass
// at once and the catch-up after an overrun, due schedules while the bot
// flies, the daily limit, folder flights with their inbox copies, names and
// trim, and the starter wake-up between ticks.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "darovo/flights.hpp"
#include "darovo/knowledge.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_api/queue.hpp"
#include "darovo_rig.hpp"
#include "runtime/events.hpp"
#include "runtime/task.hpp"
#include "support/engine_log.hpp"
#include "support/event_log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::darovo_api::scheduling {
namespace {

using namespace testing_rig;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kLands = R"([{"line":{"type":"land","status":"landed"}}])";

// A rig whose flights only the scheduler starts.
class SchedulerRig {
 public:
  SchedulerRig() : rig_(quick_timing(), false) {}
  ~SchedulerRig() {
    scheduler_.abort();
    wait_until([&] { return scheduler_.finished(); }, 5s);
  }

  Rig& rig() { return rig_; }
  api::AppState& state() { return rig_.state(); }
  darovo::DarovoStore& store() { return *rig_.state().darovo; }

  void run(SchedulerTiming timing) {
    scheduler_ = runtime::spawn_abortable(rig_.engine().executor(), run_scheduler(rig_.engine().state_handle(), timing),
                                          "test scheduler");
  }

  // A launched bot whose flights land; `members` add its triggers and limits.
  records::FlightPlan launched(const std::string& id, const std::string& members, std::string_view script = kLands) {
    auto plan = rig_.bot(id, std::string(script), members);
    EXPECT_TRUE(darovo::launch_bot(store(), id));
    return plan;
  }

  // Due now: its minute schedule was launched a minute and a second ago.
  void due_now(const std::string& id) {
    store().with_registry([&](darovo::Registry& r) {
      r.bots.at(id).state.launched_at = clock::unix_ms() - 61'000;
      r.bots.at(id).state.last_scheduled_at.reset();
    });
  }

  std::vector<records::FlightSummary> flights(const std::string& bot) {
    return darovo::flights::list(store(), bot, 100);
  }
  // Flights made before the test's pass, ended.
  void flown_today(const records::FlightPlan& plan, int n, FlightMode mode = FlightMode::Live) {
    for (int i = 0; i < n; ++i) {
      auto flight = darovo::flights::create(store(), plan, mode, {.type = "manual"});
      ASSERT_TRUE(flight);
      flight->status = FlightStatus::Landed;
      flight->ended_at = clock::unix_ms();
      ASSERT_TRUE(darovo::flights::save(store(), *flight));
    }
  }

  fs::path inbox(const std::string& bot) { return darovo::bot_files_dir(store(), bot) / "inbox"; }

 private:
  Rig rig_;
  runtime::TaskHandle scheduler_;
};

const std::string kMinutely = R"("triggers":[{"type":"schedule","every":"1m"}])";
std::string folder_trigger(const fs::path& folder) {
  return R"("triggers":[{"type":"folder","path":")" + folder.string() + "\"}]";
}

constexpr SchedulerTiming kOnePass{.period = std::chrono::hours(1), .prune_every = std::chrono::hours(1)};
constexpr SchedulerTiming kQuick{.period = 200ms, .prune_every = std::chrono::hours(1)};

TEST(DarovoScheduler, FirstPassAtOnceQueuesTheDueSchedule) {
  SchedulerRig s;
  s.launched("timed", kMinutely);
  s.due_now("timed");
  const auto began = std::chrono::steady_clock::now();
  s.run(kOnePass);
  ASSERT_TRUE(wait_until([&] { return !s.flights("timed").empty(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  auto flight = s.rig().finished(s.flights("timed")[0].id);
  EXPECT_EQ(flight.status, FlightStatus::Landed);
  EXPECT_EQ(flight.trigger.type, "schedule");
  EXPECT_FALSE(flight.trigger.by);
  ASSERT_TRUE(flight.trigger.data.contains("scheduledAt"));
  EXPECT_EQ(flight.trigger.data.size(), 1u);
  EXPECT_EQ(flight.trigger.data["scheduledAt"],
            *s.store().with_registry([](darovo::Registry& r) { return r.bots.at("timed").state.last_scheduled_at; }));
}

// The pool is held while the first pass scans, so that pass overruns two
// ticks: the next two come at once, and the second look at a folder file
// flies it well before the grid's next tick. The period leaves four seconds
// between the release and that tick, for a loaded machine.
TEST(DarovoScheduler, OverrunPassIsFollowedBackToBack) {
  SchedulerRig s;
  TempDir watched;
  s.launched("watcher", folder_trigger(watched.path()));
  std::ofstream(watched.path() / "report.txt") << "new";

  std::mutex mu;
  std::condition_variable released;
  bool open = false;
  for (int i = 0; i < 16; ++i) {
    boost::asio::post(*s.state().blocking, [&] {
      std::unique_lock lock(mu);
      released.wait(lock, [&] { return open; });
    });
  }
  const auto began = std::chrono::steady_clock::now();
  s.run({.period = 5s, .prune_every = std::chrono::hours(1)});
  std::this_thread::sleep_for(11s);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  released.notify_all();
  ASSERT_TRUE(wait_until([&] { return !s.flights("watcher").empty(); }, 10s));
  // Ticks at 5 s and 10 s fell due during the first pass; the grid's next is at 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 14500ms);
}

TEST(DarovoScheduler, DueScheduleWhileTheBotFliesIsSkippedForGood) {
  for (FlightStatus open : {FlightStatus::Queued, FlightStatus::Flying, FlightStatus::NeedsYou}) {
    SCOPED_TRACE(records::flight_status_value(open).dump());
    SchedulerRig s;
    auto plan = s.launched("busy", kMinutely);
    auto flight = darovo::flights::create(s.store(), plan, FlightMode::Live, {.type = "manual"});
    ASSERT_TRUE(flight);
    flight->status = open;
    ASSERT_TRUE(darovo::flights::save(s.store(), *flight));
    s.due_now("busy");
    s.run(kQuick);
    const std::string skipped = "darovo: busy skipped a scheduled flight, the previous one is still flying";
    ASSERT_TRUE(wait_until([&] { return count_starting(engine_log_lines(), skipped) == 1; }, 10s));
    // The open flight ends; the spent time is not flown later.
    flight->status = FlightStatus::Landed;
    flight->ended_at = clock::unix_ms();
    ASSERT_TRUE(darovo::flights::save(s.store(), *flight));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(s.flights("busy").size(), 1u);
    EXPECT_EQ(count_starting(engine_log_lines(), skipped), 1u);
  }
}

TEST(DarovoScheduler, DailyLimitForAScheduleAndForAFolderFile) {
  SchedulerRig s;
  TempDir watched;
  auto timed = s.launched("timed", kMinutely + R"(,"limits":{"flightsPerDay":3})");
  auto watcher = s.launched("watcher", folder_trigger(watched.path()) + R"(,"limits":{"flightsPerDay":3})");
  s.flown_today(timed, 3);
  s.flown_today(watcher, 3);
  // Test flights never count.
  s.flown_today(timed, 1, FlightMode::Test);
  std::ofstream(watched.path() / "late.txt") << "too many";
  s.due_now("timed");
  auto events = runtime::subscribe(s.state().events);
  s.run(kQuick);

  ASSERT_TRUE(wait_until(
      [&] { return count_starting(engine_log_lines(), "darovo: timed reached its flights-per-day limit") == 1; }, 10s));
  std::vector<std::string> limits;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& e : event_kinds(drain_events(events), "darovo.limit")) limits.push_back(e);
        return limits.size() >= 2;
      },
      10s));
  std::this_thread::sleep_for(1s);
  for (const std::string& e : event_kinds(drain_events(events), "darovo.limit")) limits.push_back(e);
  std::sort(limits.begin(), limits.end());
  EXPECT_EQ(limits, (std::vector<std::string>{R"({"botId":"timed","limit":"flightsPerDay","value":3})",
                                              R"({"botId":"watcher","limit":"flightsPerDay","value":3})"}));
  EXPECT_EQ(count_starting(engine_log_lines(), "darovo: watcher"), 0u);
  EXPECT_FALSE(fs::exists(s.inbox("watcher")));
  EXPECT_EQ(s.flights("watcher").size(), 3u);
  EXPECT_EQ(s.flights("timed").size(), 4u);
}

TEST(DarovoScheduler, InboxNames) {
  const struct {
    const char* name;
    const char* inbox;
  } cases[] = {
      {"a+b=c.txt", "a_b_c.txt"},
      {"Q3 #4.pdf", "Q3 _4.pdf"},
      {"r\u00e9sum\u00e9 (final).pdf", "r\u00e9sum\u00e9 (final).pdf"},
      {"\u0661\u2167\u00bd-_.x", "\u0661\u2167\u00bd-_.x"},  // Nd, Nl, No
      {"\u65e5\u672c.txt", "\u65e5\u672c.txt"},
      {"a/b\\c:d*e?.txt", "a_b_c_d_e_.txt"},
      {"\U0001F600.png", "_.png"},
      {"tab\there", "tab_here"},
  };
  for (const auto& c : cases) EXPECT_EQ(inbox_name(c.name), c.inbox) << c.name;
}

// Flies one folder file; its flight's trigger data.
json fly_file(SchedulerRig& s, const std::string& bot, const fs::path& file, std::size_t nth) {
  EXPECT_TRUE(wait_until([&] { return s.flights(bot).size() >= nth; }, 15s)) << file;
  auto list = s.flights(bot);
  if (list.size() < nth) return nullptr;
  return s.rig().finished(list[0].id).trigger.data;
}

TEST(DarovoScheduler, FolderFlightsCopyIntoTheInbox) {
  SchedulerRig s;
  TempDir watched;
  s.launched("watcher", folder_trigger(watched.path()));
  s.run(kQuick);

  const fs::path exact = watched.path() / "exact.bin";
  {
    std::ofstream(exact, std::ios::binary).close();
    fs::resize_file(exact, kMaxInboxCopy);
  }
  json data = fly_file(s, "watcher", exact, 1);
  EXPECT_EQ(data, (json{{"file", "inbox/exact.bin"},
                        {"folder", watched.path().string()},
                        {"name", "exact.bin"},
                        {"path", exact.string()},
                        {"size", kMaxInboxCopy}}));
  EXPECT_EQ(fs::file_size(s.inbox("watcher") / "exact.bin"), kMaxInboxCopy);

  const fs::path over = watched.path() / "over.bin";
  {
    std::ofstream(over, std::ios::binary).close();
    fs::resize_file(over, kMaxInboxCopy + 1);
  }
  data = fly_file(s, "watcher", over, 2);
  EXPECT_TRUE(data["file"].is_null());
  EXPECT_EQ(data["size"], kMaxInboxCopy + 1);
  EXPECT_FALSE(fs::exists(s.inbox("watcher") / "over.bin"));

  // Two names that clean to one: the later copy replaces the earlier.
  std::ofstream(watched.path() / "a+b.txt") << "first";
  data = fly_file(s, "watcher", watched.path() / "a+b.txt", 3);
  EXPECT_EQ(data["file"], "inbox/a_b.txt");
  std::ofstream(watched.path() / "a=b.txt") << "second";
  data = fly_file(s, "watcher", watched.path() / "a=b.txt", 4);
  EXPECT_EQ(data["file"], "inbox/a_b.txt");
  EXPECT_EQ(slurp(s.inbox("watcher") / "a_b.txt"), "second");
}

TEST(DarovoScheduler, TrimKeepsTwentyAndTheNewCopy) {
  SchedulerRig s;
  TempDir watched;
  s.launched("watcher", folder_trigger(watched.path()));
  const fs::path inbox = s.inbox("watcher");
  fs::create_directories(inbox / "folder");
  // 23 files and a sub-folder, all dated after the copy to come, so the
  // copy is the oldest entry of all; the sub-folder the newest.
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  for (int i = 0; i < 23; ++i) {
    const fs::path file = inbox / ("old" + std::to_string(100 + i) + ".txt");
    std::ofstream(file) << i;
    fs::last_write_time(file, later + std::chrono::minutes(i));
  }
  fs::last_write_time(inbox / "folder", later + std::chrono::hours(2));
  std::ofstream(watched.path() / "fresh.txt") << "new";
  s.run(kQuick);
  json data = fly_file(s, "watcher", watched.path() / "fresh.txt", 1);
  EXPECT_EQ(data["file"], "inbox/fresh.txt");

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(inbox)) left.insert(entry.path().filename().string());
  std::set<std::string> expected{"fresh.txt", "folder"};
  // 25 entries: the copy is kept, so the five oldest files after it go.
  for (int i = 5; i < 23; ++i) expected.insert("old" + std::to_string(100 + i) + ".txt");
  EXPECT_EQ(left.size(), 20u);
  EXPECT_EQ(left, expected);
}

TEST(DarovoScheduler, FlightQueuedBetweenTicksStartsAtTheWakeUp) {
  SchedulerRig s;
  auto plan = s.launched("manual", "");
  s.run(kOnePass);
  std::this_thread::sleep_for(300ms);  // the first pass is over
  const std::string id = s.rig().queue(plan);
  ASSERT_TRUE(wait_until([&] { return s.rig().load(id).status != FlightStatus::Queued; }, 10s));
  EXPECT_EQ(s.rig().finished(id).status, FlightStatus::Landed);
}

}  // namespace
}  // namespace tessivar::darovo_api::scheduling
