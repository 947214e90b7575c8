// The flight queue through the engine's shared state: queueing and the
// checks of flying by hand, the stop of a bot's flights, failing, saving and
// publishing records, step values, the text clip and the answer box.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_api/queue.hpp"
#include "darovo_bots.hpp"
#include "darovo_calls.hpp"
#include "json/instances.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "support/engine_log.hpp"
#include "support/event_log.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::darovo_api {
namespace {

using namespace testing;
using records::FlightMode;
using records::FlightStatus;

// Copies the ids out inside the with_queue callback, front to back, so a test holds a snapshot
// that later pushes and pops cannot change. Tests compare one taken before a call with one taken
// after it.
std::deque<std::string> queued(api::AppState& state) {
  return state.flights->with_queue([](std::deque<QueuedFlight>& q) {
    std::deque<std::string> ids;
    for (const QueuedFlight& f : q) ids.push_back(f.flight_id);
    return ids;
  });
}

// A missing record marks the test as failed but does not stop it: the caller gets a default Flight
// and its further expectations run against that.
records::Flight load(api::AppState& state, const std::string& id) {
  auto flight = darovo::flights::load(*state.darovo, id);
  if (!flight) ADD_FAILURE() << "no record for " << id;
  return flight.value_or(records::Flight{});
}

// A flight of the bot saved with this end, as if it had flown.
void ended_flight(api::AppState& state, const records::FlightPlan& plan, FlightMode mode, FlightStatus status) {
  auto flight = darovo::flights::create(*state.darovo, plan, mode, {.type = "manual", .data = nullptr, .by = "hub"});
  // A fatal assertion in a helper leaves just the helper, so the calling test goes on even when
  // this flight could not be created.
  ASSERT_TRUE(flight) << flight.error();
  flight->status = status;
  flight->ended_at = flight->queued_at;
  ASSERT_TRUE(darovo::flights::save(*state.darovo, *flight));
}

// Pins which refusal wins when several apply. An app that may not fly gets 403 even for an unknown
// bot, so it cannot learn from a 404 which bots exist.
TEST(DarovoQueue, StartFlightChecksInOrder) {
  TestEngine engine;
  api::AppState& state = engine.state();
  add_bot(state, "ready");
  add_bot(state, "empty", R"("steps":[])");
  auto limited = add_bot(state, "limited", R"("limits":{"flightsPerDay":1})");
  add_bot(state, "blocked");
  // A test flight of today, landed: it never counts toward the limit.
  ended_flight(state, limited, FlightMode::Test, FlightStatus::Landed);
  // The bot's flight folder is a file: its flights cannot be saved, whoever runs the test.
  put(state.darovo->root / "flights" / "blocked", "not a folder");

  // The 1 in the message is the flightsPerDay given to the bot "limited" above; change both
  // together.
  const std::string kLimit = error_body("flights_per_day", "This bot reached its limit of 1 flights today.");
  // The rows share one engine and must stay in this order, since each builds on the flights left
  // by those before. The first accepted start of "ready" stays queued, which is what gives the
  // next two rows their 409.
  const struct {
    const char* name;
    std::string app;
    std::string bot;
    bool test;
    int status;
    std::string body;  // empty: the new flight's summary
    // Set for the live flight of "limited": once it has ended, the next start gets past the
    // in-flight check and meets the daily limit, giving 429 instead of 409. The limit of 1 is then
    // used up by a failed flight.
    bool ends_failed = false;  // after the row; else its flight stays queued
  } cases[] = {
      {"another app", "notes", "ready", false, 403, error_body("darovo_only", std::string(kDarovoOnly))},
      {"another app, unknown bot", "notes", "nobody", false, 403, error_body("darovo_only", std::string(kDarovoOnly))},
      {"unknown bot", "hub", "nobody", false, 404, error_body("not_found", std::string(kNoBot))},
      {"no steps", "darovo", "empty", true, 400, error_body("invalid_bot", std::string(kNoSteps))},
      {"grounded bot flown by hand", "hub", "ready", false, 202, ""},
      {"queued flight", "hub", "ready", false, 409, error_body("in_flight", std::string(kInFlight))},
      {"queued flight, test", "hub", "ready", true, 409, error_body("in_flight", std::string(kInFlight))},
      {"test flight uncounted", "darovo", "limited", false, 202, "", true},
      {"failed live flight counts", "hub", "limited", false, 429, kLimit},
      {"test past the limit", "darovo", "limited", true, 202, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Subscribed before the call, so that the drain below sees whatever the call publishes.
    runtime::EventSubscription events = runtime::subscribe(state.events);
    std::deque<std::string> before = queued(state);
    api::Reply reply = start_flight(state, api::Caller{c.app}, c.bot, c.test);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A refusal must leave no trace: besides the exact body, the queue has to be the same as
    // before and no event may go out.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(queued(state), before);
      EXPECT_TRUE(drain_events(events).empty());
      continue;
    }
    std::deque<std::string> after = queued(state);
    // Fatal, because the next line calls back(), which is undefined on an empty deque. Growth by
    // exactly one also means that the last id is this row's flight.
    ASSERT_EQ(after.size(), before.size() + 1);
    // The id and the queue time are chosen during the call, so the expected texts below take them
    // from the saved record.
    records::Flight flight = load(state, after.back());
    std::string mode = c.test ? "test" : "live";
    std::string trigger = c.test ? "test" : "manual";
    std::string bot_name = "Bot " + c.bot;
    std::string at = std::to_string(flight.queued_at);
    EXPECT_EQ(reply.body, R"({"id":")" + flight.id + R"(","botId":")" + c.bot + R"(","botName":")" + bot_name +
                              R"(","version":1,"mode":")" + mode + R"(","trigger":")" + trigger +
                              R"(","status":"queued","queuedAt":)" + at +
                              R"(,"tokens":{"input":0,"output":0},"steps":0})");
    EXPECT_EQ(flight.trigger, (records::FlightTrigger{trigger, nullptr, c.app}));
    // The event carries the same summary as the reply, but with its keys in alphabetical order, so
    // the two expected texts cannot be shared.
    EXPECT_EQ(
        drain_events(events),
        (std::vector<std::string>{std::string("darovo.flight ") + R"({"botId":")" + c.bot + R"(","botName":")" +
                                  bot_name + R"(","id":")" + flight.id + R"(","mode":")" + mode + R"(","queuedAt":)" +
                                  at + R"(,"status":"queued","steps":0,"tokens":{"input":0,"output":0},"trigger":")" +
                                  trigger + R"(","version":1})"}));
    // Queueing is not enough: a starter loop sleeps on this signal between rounds, and a flight
    // pushed without it would sit in the queue.
    EXPECT_TRUE(state.flights->starter.try_take()) << "the starter was woken";
    if (!c.ends_failed) continue;
    // The flight ends, as the starter and the runner would have it.
    state.flights->with_queue([](std::deque<QueuedFlight>& q) { q.pop_back(); });
    // This changes the record in memory; the save after it is what lets the next row's checks find
    // the flight ended.
    fail_flight(flight, "runner_failed", "It broke.", flight.queued_at);
    ASSERT_TRUE(darovo::flights::save(*state.darovo, flight));
  }

  SCOPED_TRACE("save refused");
  runtime::EventSubscription events = runtime::subscribe(state.events);
  std::deque<std::string> before = queued(state);
  api::Reply reply = start_flight(state, api::Caller{"hub"}, "blocked", false);
  EXPECT_EQ(reply.status, 500);
  // Searched for as a part, not compared whole, because the text after "Could not save: " gives
  // the cause of the failure and is not fixed here.
  EXPECT_NE(reply.body.find(R"({"error":{"code":"internal","message":"Could not save: )"), std::string::npos)
      << reply.body;
  EXPECT_EQ(queued(state), before);
  EXPECT_TRUE(drain_events(events).empty());
  // A failed save must not leave the bot counted as in flight, or later starts would be refused
  // with 409 for a flight that does not exist.
  EXPECT_FALSE(darovo::is_in_flight(*state.darovo, "blocked"));
}

TEST(DarovoQueue, ConcurrentStartsQueueOneFlight) {
  TestEngine engine;
  api::AppState& state = engine.state();
  for (int round = 0; round < 20; ++round) {
    // Each round needs a new bot: the flight queued in the round before is still there and would
    // make both starts fail.
    std::string bot = "race-" + std::to_string(round);
    add_bot(state, bot);
    // Holds both threads until the second has arrived, so that the two starts overlap as closely
    // as possible.
    std::latch go(2);
    int statuses[2] = {0, 0};
    auto fly = [&](int i) {
      go.arrive_and_wait();
      // Each thread writes its own element and the test reads them after both joins, so the array
      // needs no lock.
      statuses[i] = start_flight(state, api::Caller{"hub"}, bot, false).status;
    };
    std::thread a(fly, 0);
    std::thread b(fly, 1);
    a.join();
    b.join();
    // Either thread may win, so the pair is checked by its smaller and larger value. Two accepted
    // starts would give a maximum of 202, two refused ones a minimum of 409.
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 202) << bot;
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 409) << bot;
    EXPECT_EQ(queued(state).size(), static_cast<std::size_t>(round + 1)) << bot;
  }
}

TEST(DarovoQueue, StopBotFlightsGroundsOnlyThatBot) {
  TestEngine engine;
  api::AppState& state = engine.state();
  auto a = add_bot(state, "alpha");
  auto b = add_bot(state, "beta");
  // Calls queue_flight directly, without the in-flight check that start_flight makes, so one bot
  // can have several flights waiting.
  auto queue = [&](const records::FlightPlan& plan) {
    auto flight = queue_flight(state, plan, FlightMode::Live, {.type = "manual", .data = nullptr, .by = "hub"});
    EXPECT_TRUE(flight) << flight.error();
    return flight ? flight->id : std::string();
  };
  std::string b1 = queue(b);
  std::string a1 = queue(a);
  // An id without a record cannot be matched to alpha through its file; the stop has to pass over
  // it and leave it in its place.
  const std::string gone = "f0000000000001-abcdef";  // no record anywhere
  state.flights->push({gone, ""});
  std::string b2 = queue(b);
  std::string a2 = queue(a);
  std::string b3 = queue(b);
  // Puts a control in the map with no runner or record behind it. The shared pointer lets the test
  // read the ground flag after the stop.
  auto in_air = [&](const std::string& id, const std::string& bot) {
    auto control = std::make_shared<FlightControl>();
    control->bot_id = bot;
    state.flights->with_controls([&](ControlMap& m) { m.emplace(id, control); });
    return control;
  };
  auto flying_alpha = in_air("f9999999999999-aaaaaa", "alpha");
  auto flying_beta = in_air("f9999999999999-bbbbbb", "beta");

  runtime::EventSubscription events = runtime::subscribe(state.events);
  std::uint64_t before = clock::unix_ms();
  stop_bot_flights(state, "alpha");

  // The queue was b1, a1, gone, b2, a2, b3. Taking out alpha's two must keep the order of the
  // rest.
  EXPECT_EQ(queued(state), (std::deque<std::string>{b1, gone, b2, b3}));
  // Built in queue order from the records as saved. Comparing the whole list also shows that
  // neither beta's flights nor those in the air caused an event.
  std::vector<std::string> expected;
  for (const std::string& id : {a1, a2}) {
    records::Flight flight = load(state, id);
    EXPECT_EQ(flight.status, FlightStatus::Grounded);
    ASSERT_TRUE(flight.ended_at);
    EXPECT_GE(*flight.ended_at, before);
    expected.push_back("darovo.flight " + flight_value(darovo::flights::summarize(flight)).dump());
  }
  EXPECT_EQ(drain_events(events), expected);
  EXPECT_EQ(load(state, b2).status, FlightStatus::Queued);
  EXPECT_FALSE(darovo::is_in_flight(*state.darovo, "alpha"));
  // A flight in the air is only signalled through its control; the stop does not publish an end
  // for it.
  EXPECT_TRUE(flying_alpha->ground.raised());
  EXPECT_FALSE(flying_beta->ground.raised());
}

TEST(DarovoQueue, FailSaveAndPublish) {
  TestEngine engine;
  api::AppState& state = engine.state();
  auto plan = add_bot(state, "bot");
  auto queued_flight = queue_flight(state, plan, FlightMode::Live, {.type = "manual", .data = nullptr, .by = "hub"});
  ASSERT_TRUE(queued_flight);
  records::Flight flight = *queued_flight;

  // The open question and the old error are set first, to show that failing clears the one and
  // replaces the other.
  flight.question = {{"text", "Go?"}};
  flight.error = records::FlightError{"old", "Old."};
  fail_flight(flight, "timeout", "Too slow.", 500);
  EXPECT_EQ(flight.status, FlightStatus::Failed);
  EXPECT_EQ(flight.error, (records::FlightError{"timeout", "Too slow."}));
  EXPECT_EQ(flight.ended_at, 500u);
  EXPECT_TRUE(flight.question.is_null());
  // Called with 900 on a flight that ended at 500: the error is replaced while the first end time
  // is kept.
  fail_flight_owned(flight, "engine_stopped", "Stopped.", 900);
  EXPECT_EQ(flight.ended_at, 500u) << "an earlier end stays";
  EXPECT_EQ(flight.error, (records::FlightError{"engine_stopped", "Stopped."}));

  runtime::EventSubscription events = runtime::subscribe(state.events);
  save_and_publish(state, flight);
  EXPECT_EQ(load(state, flight.id), flight);
  std::string event = "darovo.flight " + flight_value(darovo::flights::summarize(flight)).dump();
  EXPECT_EQ(drain_events(events), std::vector<std::string>{event});

  // A refused save is logged and published all the same.
  std::filesystem::path folder = state.darovo->root / "flights" / "bot";
  std::filesystem::remove_all(folder);
  put(folder, "not a folder");
  // Changed in memory after the folder was spoiled, so the expected event is built from a state
  // that did not reach the disk.
  flight.summary = "Done.";
  save_and_publish(state, flight);
  event = "darovo.flight " + flight_value(darovo::flights::summarize(flight)).dump();
  EXPECT_EQ(drain_events(events), std::vector<std::string>{event});
  std::vector<std::string> lines = engine_log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("darovo: could not save flight " + flight.id + ": Could not save: "))
      << lines.back();

  publish_bots_changed(state, "bot");
  nlohmann::json changed = {{"counts", darovo::summary(*state.darovo)}, {"id", "bot"}};
  EXPECT_EQ(drain_events(events), std::vector<std::string>{"darovo.bots.changed " + changed.dump()});
}

TEST(DarovoQueue, StepValuesAreClippedThenMasked) {
  // A step without a value gives JSON null, not an empty string.
  EXPECT_EQ(step_io_value({"hunter22"}, std::nullopt), nullptr);
  // The eight characters of the secret become four dots, so the mask does not give away its
  // length.
  EXPECT_EQ(step_io_value({"hunter22"}, nlohmann::json{{"pass", "my hunter22"}}),
            (nlohmann::json{{"pass", "my \u2022\u2022\u2022\u2022"}}));
  // Masked after the clip: the clip's preview cannot keep a secret.
  std::string long_text = std::string(2100, 'a') + "hunter22";
  nlohmann::json stored = step_io_value({"aaaa"}, nlohmann::json(long_text));
  EXPECT_EQ(stored.get<std::string>().find("aaaa"), std::string::npos) << stored.dump().substr(0, 80);
}

TEST(DarovoQueue, ClipText) {
  // 600 characters in 1200 bytes, so a limit that counted bytes would cut the first row, which
  // must come back unchanged.
  std::string six_hundred;
  for (int i = 0; i < 200; ++i) six_hundred += "a\u00e9\u6f22";  // 1, 2 and 3 bytes
  // The ellipsis comes on top of the limit: 601 characters cut to 600 give 601 again, and a limit
  // of 0 turns "x" into the ellipsis alone. At 599 the last character goes as a whole, which is
  // why the expected text is three bytes shorter before the ellipsis.
  const struct {
    std::string text;
    std::size_t max;
    std::string out;
  } cases[] = {
      {six_hundred, 600, six_hundred},
      {six_hundred + "\U0001F600", 600, six_hundred + "\u2026"},
      {six_hundred, 599, six_hundred.substr(0, six_hundred.size() - 3) + "\u2026"},
      {"", 0, ""},
      {"x", 0, "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(clip_text(c.text, c.max), c.out);
  }
}

// The reader on a pipe that a thread fills and closes; the log lines it left.
std::vector<std::string> stderr_log_of(const std::string& bytes, const std::vector<std::string>& secrets) {
  // The log is read back whole at the end, so lines of an earlier case must be gone first.
  std::filesystem::remove(paths::logs_dir() / "engine.log");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  // A pipe holds a limited amount, so writing 50 MiB before anyone reads would block for good;
  // hence the thread. Closing the end afterwards is what tells the reader that the input is over.
  std::thread writer([fd = ends[1], &bytes] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      // If the reader stops early and its end is closed, the write fails; leaving the loop lets
      // the thread close its own end and be joined.
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  boost::asio::io_context io;
  // Kept as a named lambda because the coroutine uses its captures for as long as it runs. The
  // bool gives run_coro a result to check.
  auto read = [&]() -> boost::asio::awaitable<bool> {
    co_await log_runner_stderr(platform::Fd(ends[0]), "f1", secrets);
    co_return true;
  };
  EXPECT_EQ(run_coro(io, read()), true);
  // The thread reads bytes by reference, and destroying a thread that is still joinable would end
  // the whole process.
  writer.join();
  return engine_log_lines();
}

TEST(DarovoQueue, RunnerStandardErrorGoesToTheLog) {
  TestEngine engine;  // its home holds the log
  std::string sixty;
  std::vector<std::string> fifty;
  for (int i = 1; i <= 60; ++i) {
    sixty += "line " + std::to_string(i) + "\n";
    // Sixty lines go in and the first fifty are expected, which pins the limit on lines per
    // runner.
    if (i <= 50) fifty.push_back("darovo runner f1: line " + std::to_string(i));
  }
  std::string e_1000;
  for (int i = 0; i < 1000; ++i) e_1000 += "\u00e9";
  // 800 bytes are 400 characters here, as each takes two bytes: a logged line is cut by
  // characters.
  std::string e_400 = e_1000.substr(0, 800);
  const std::string a_400(400, 'a');
  // The rows with 1599 letters probe the byte cap on a held line. The two-byte character fills
  // bytes 1600 and 1601, so the cap splits it; that is tolerated, and the line is logged as 400
  // letters with "next" after it. A byte that can never be UTF-8 in the same place ends the
  // reader, and nothing is logged.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"sixty lines", sixty, fifty},
      {"long line", e_1000 + "\nnext\n", {"darovo runner f1: " + e_400, "darovo runner f1: next"}},
      {"secrets", "key abcd, pin xyz\n", {"darovo runner f1: key \u2022\u2022\u2022\u2022, pin xyz"}},
      {"outside tokens",
       "Authorization: Bearer abc.DEF-123_x\n",
       {"darovo runner f1: Authorization: Bearer [redacted]"}},
      {"CRLF and a last line without a line feed",
       "one\r\ntwo\r\n\r\nlast",
       {"darovo runner f1: one", "darovo runner f1: two", "darovo runner f1: ", "darovo runner f1: last"}},
      {"invalid UTF-8 ends the reader", "ok\n\xff\xfe\nlater\n", {"darovo runner f1: ok"}},
      {"a character cut by the cap",
       std::string(1599, 'a') + "\u00e9tail\nnext\n",
       {"darovo runner f1: " + a_400, "darovo runner f1: next"}},
      {"invalid byte at the cap", std::string(1599, 'a') + "\xfftail\nnext\n", {}},
      {"50 MiB without a line feed", std::string(std::size_t{50} << 20, 'a'), {"darovo runner f1: " + a_400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both secrets go to each case. The "secrets" row expects the four-character one masked and
    // the three-character one left readable.
    EXPECT_EQ(stderr_log_of(c.bytes, {"abcd", "xyz"}), c.lines);
  }
}

TEST(DarovoQueue, AnswerBoxKeepsOrderAndEarlySends) {
  AnswerBox box;
  // Both sends come before anything receives, so the box has to hold them until they are asked
  // for.
  box.send("one");
  box.send("two");
  boost::asio::io_context io;
  // Two separate statements fix the order of the receives; inside one expression the order of
  // evaluation would be open.
  auto take_two = [&]() -> boost::asio::awaitable<std::string> {
    auto first = co_await box.receive();
    auto second = co_await box.receive();
    // An empty receive shows up as "?" in the compared text, so a lost answer fails the test
    // readably.
    co_return first.value_or("?") + "," + second.value_or("?");
  };
  EXPECT_EQ(run_coro(io, take_two()), "one,two");
}

}  // namespace
}  // namespace tessivar::darovo_api
