// What reaches flights from outside them, through the real starter and the
// fake runner: grounding one bot and all of them, each outcome of an
// answer, the question view, and the engine's stop, in process and with the
// built engine interrupted, shut down and killed.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_api/queue.hpp"
#include "darovo_bots.hpp"
#include "darovo_rig.hpp"
#include "doubles/fake_runner.hpp"
#include "json/instances.hpp"
#include "paths/paths.hpp"
#include "records/flight.hpp"
#include "records/flight_plan.hpp"
#include "runtime/events.hpp"
#include "support/engine_log.hpp"
#include "support/engine_process.hpp"
#include "support/event_log.hpp"
#include "support/fake_credential_store.hpp"
#include "support/http_client.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessivar::darovo_api::grounding {
namespace {

using namespace testing_rig;
using nlohmann::json;

// Runs until a ground line or the end of its input.
constexpr std::string_view kFlies = R"([{"line":{"type":"step","stepId":"a","status":"running"}},{"end":"wait"}])";

// Saves a flight that waits for an answer although no runner has it. The record is created in the
// store without being queued, so the status set here stays as it is. The question may be any JSON,
// which the view test uses for malformed ones.
records::Flight waiting_record(Rig& rig, const records::FlightPlan& plan, json question) {
  auto queued = darovo::flights::create(*rig.state().darovo, plan, FlightMode::Live,
                                        {.type = "manual", .data = nullptr, .by = "hub"});
  EXPECT_TRUE(queued);
  records::Flight flight = queued ? *queued : records::Flight{};
  flight.status = FlightStatus::NeedsYou;
  flight.started_at = flight.queued_at;
  flight.question = std::move(question);
  EXPECT_TRUE(darovo::flights::save(*rig.state().darovo, flight));
  return flight;
}

// Compares whole lines, so a longer line that merely contains the text does not count.
bool has_line(const std::string& line) {
  auto lines = engine_log_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DarovoGrounding, OneFlightInTheAirAndTwoQueued) {
  Rig rig(obeying_timing());
  auto plan = rig.bot("busy", std::string(kFlies));
  ASSERT_TRUE(darovo::launch_bot(*rig.state().darovo, "busy"));
  const std::string flying = rig.queue(plan);
  // The first flight must be in the air before the others are queued; otherwise it would not be
  // settled which of the three the starter takes.
  rig.wait_status(flying, FlightStatus::Flying);
  const std::string second = rig.queue(plan), third = rig.queue(plan);
  // Gives the starter time to take a second flight if it were going to. That both still wait shows
  // that a bot's flights go up one at a time.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(rig.load(second).status, FlightStatus::Queued);
  auto events = runtime::subscribe(rig.state().events);

  // Taken just before grounding, so an end time at or after it must have been set by that call.
  const std::uint64_t before = clock::unix_ms();
  ASSERT_TRUE(ground(rig.state(), "busy", "hub"));
  EXPECT_FALSE(darovo::bot_view(*rig.state().darovo, "busy")->second.launched);
  for (const std::string& id : {second, third}) {
    records::Flight queued = rig.load(id);
    EXPECT_EQ(queued.status, FlightStatus::Grounded);
    ASSERT_TRUE(queued.ended_at);
    EXPECT_GE(*queued.ended_at, before);
  }
  // Ending the records is not enough: the entries must leave the queue as well, or the starter
  // would find flights that are already over.
  EXPECT_TRUE(rig.state().flights->with_queue([](std::deque<QueuedFlight>& q) { return q.empty(); }));
  // `ground` returns before the flight in the air is over, so its end has to be waited for. The
  // two queued ones could be read straight away.
  EXPECT_EQ(rig.finished(flying).status, FlightStatus::Grounded);
  bool told = false;
  // The runner was told to stop by a line on its input. The lines are kept as strings, hence the
  // comparison with text, and the whole record is searched since the position does not matter.
  for (const json& line : rig.recorded("received")) told |= line == R"({"type":"ground"})";
  EXPECT_TRUE(told);
  EXPECT_TRUE(has_line("darovo: busy grounded by hub"));

  // The queued flights are grounded in queue order within ground(); the one
  // in the air publishes beside them (its step line may come late, its end
  // comes when its runner stops), so its events are left out.
  auto all = drain_events(events);
  using Seen = std::vector<std::pair<std::string, std::string>>;
  Seen queued_events;
  for (const std::string& data : event_kinds(all, "darovo.flight")) {
    json flight = json::parse(data);
    if (flight["id"] != flying) queued_events.emplace_back(flight["id"], flight["status"]);
  }
  EXPECT_EQ(queued_events, (Seen{{second, "grounded"}, {third, "grounded"}}));
  auto changed = event_kinds(all, "darovo.bots.changed");
  // The number of change events is not fixed, as the flight in the air may add its own. The first
  // must name the grounded bot.
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(json::parse(changed[0])["id"], "busy");
}

TEST(DarovoGrounding, UnknownBotChangesNothing) {
  Rig rig;
  auto events = runtime::subscribe(rig.state().events);
  auto refused = ground(rig.state(), "nobody", "hub");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "There is no bot with this id.");
  // An unknown bot leaves no trace: no log line with this prefix and, below, no event.
  EXPECT_EQ(count_starting(engine_log_lines(), "darovo: "), 0u);
  EXPECT_TRUE(drain_events(events).empty());
}

TEST(DarovoGrounding, GroundAllInIdOrderAndOverNone) {
  Rig rig;
  // Launched out of alphabetical order, so the sorted log lines below cannot simply follow the
  // order of launching.
  for (const char* id : {"gamma", "alpha", "beta"}) {
    rig.bot(id, std::string(kFlies));
    ASSERT_TRUE(darovo::launch_bot(*rig.state().darovo, id));
  }
  rig.bot("idle", std::string(kFlies));  // never launched
  // Returns how many bots were grounded: three of the four, as "idle" was not launched.
  EXPECT_EQ(ground_all(rig.state(), "hub"), 3u);
  std::vector<std::string> lines;
  for (const std::string& line : engine_log_lines()) {
    if (line.starts_with("darovo: ")) lines.push_back(line);
  }
  // One line for each bot as it is grounded, then the total.
  EXPECT_EQ(lines, (std::vector<std::string>{"darovo: alpha grounded by hub", "darovo: beta grounded by hub",
                                             "darovo: gamma grounded by hub", "darovo: 3 bots grounded by hub"}));
  EXPECT_EQ(darovo::count_launched(*rig.state().darovo), 0u);

  // All bots are down by now. A second call finds nothing to do, returns zero and still logs its
  // total.
  EXPECT_EQ(ground_all(rig.state(), "phone"), 0u);
  EXPECT_TRUE(has_line("darovo: 0 bots grounded by phone"));
}

TEST(DarovoGrounding, AnswerOutcomes) {
  // No answer wait runs out: one flight waits while the other is answered
  // and lands, however long a loaded machine takes for that.
  Rig rig(FlightTiming{.answer = 1h, .ground_grace = 1s, .idle = 24h});
  // This question names no step, so an answer for any step may fit it; below, one for s1 is taken.
  // The other script asks for s2 and is the one that can refuse a step.
  const std::string asks = R"([{"line":{"type":"needs_you","question":"Go on?"}},{"wait_answer":1},)"
                           R"({"line":{"type":"land","status":"landed"}}])";
  const std::string asks_s2 = R"([{"line":{"type":"needs_you","stepId":"s2","question":"Go on?"}},)"
                              R"({"wait_answer":1},{"line":{"type":"land","status":"landed"}}])";
  auto open_question = rig.bot("open", asks);
  auto other_step = rig.bot("other", asks_s2);
  const std::string without_step = rig.queue(open_question);
  const std::string with_s2 = rig.queue(other_step);
  rig.wait_status(without_step, FlightStatus::NeedsYou);
  rig.wait_status(with_s2, FlightStatus::NeedsYou);

  // The refusal uses nothing up: the same flight takes the right answer further down.
  EXPECT_EQ(answer_flight(rig.state(), with_s2, "s1", true, "hub"), AnswerOutcome::NotWaiting);
  // An id that no flight has and one that looks like a path out of the folder end the same way.
  EXPECT_EQ(answer_flight(rig.state(), "f0000000000000-abcdef", "s1", true, "hub"), AnswerOutcome::NotFound);
  EXPECT_EQ(answer_flight(rig.state(), "../escape", "s1", true, "hub"), AnswerOutcome::NotFound);
  EXPECT_EQ(answer_flight(rig.state(), without_step, "s1", json{{"pick", 2}, {"a", nullptr}}, "phone"),
            AnswerOutcome::Sent);
  EXPECT_EQ(rig.finished(without_step).status, FlightStatus::Landed);
  // Compact, keys sorted, the answer's own keys too.
  EXPECT_EQ(rig.recorded("received").at(0),
            R"({"answer":{"a":null,"pick":2},"by":"phone","stepId":"s1","type":"answer"})");
  // Landed now: not waiting any more.
  EXPECT_EQ(answer_flight(rig.state(), without_step, "s1", true, "hub"), AnswerOutcome::NotWaiting);

  EXPECT_EQ(answer_flight(rig.state(), with_s2, "s2", "yes", "hub"), AnswerOutcome::Sent);
  EXPECT_EQ(rig.finished(with_s2).status, FlightStatus::Landed);

  // The record waits, but no flight is in the air to take the answer.
  records::Flight stale = waiting_record(rig, rig.bot("stale", std::string(kFlies)), json{{"question", "?"}});
  EXPECT_EQ(answer_flight(rig.state(), stale.id, "s1", true, "hub"), AnswerOutcome::NotRunning);
  // An entry whose flight is just ending takes no answer either.
  auto ending = std::make_shared<FlightControl>();
  ending->bot_id = "stale";
  ending->answers.close();
  rig.state().flights->with_controls([&](ControlMap& c) { c[stale.id] = ending; });
  EXPECT_EQ(answer_flight(rig.state(), stale.id, "s1", true, "hub"), AnswerOutcome::NotRunning);
  // No flight task stands behind this entry, so nothing else would take it out before the rig is
  // torn down.
  rig.state().flights->with_controls([&](ControlMap& c) { c.erase(stale.id); });
}

TEST(DarovoGrounding, QuestionView) {
  Rig rig(quick_timing(), false);
  auto plan = rig.bot("asker", std::string(kFlies));
  // 100 characters over the 600 the view keeps of a text.
  const std::string long_question(700, 'q');
  records::Flight plain = waiting_record(rig, plan, json{{"question", long_question}});
  // The context is 50 characters too long, and the step id is a number: the view passes it on as
  // it is, without turning it into text.
  records::Flight full = waiting_record(
      rig, plan,
      json{{"question", "Pay?"}, {"context", std::string(650, 'c')}, {"options", {"yes", "no"}}, {"stepId", 7}});
  // Neither field is a string. The view then gives an empty question and a null context instead of
  // failing.
  records::Flight odd = waiting_record(rig, plan, json{{"question", 5}, {"context", false}});
  // Waiting, but with a null question: there is nothing to show, so the view passes over it. A
  // question that is bare text, as in the next record, still gets a view.
  records::Flight none = waiting_record(rig, plan, nullptr);
  records::Flight not_object = waiting_record(rig, plan, "just text");
  auto queued = darovo::flights::create(*rig.state().darovo, plan, FlightMode::Live, {.type = "manual"});
  ASSERT_TRUE(queued);

  std::vector<records::FlightSummary> list;
  for (const records::Flight* f : {&plain, &*queued, &none, &full, &odd, &not_object})
    list.push_back(darovo::flights::summarize(*f));
  records::FlightSummary gone = list[0];
  gone.id = "f0000000000001-000000";
  // Placed second, so the view has to step over an unreadable record in the middle of the list.
  // The order is now plain, gone, queued, none, full, odd, not_object.
  list.insert(list.begin() + 1, gone);  // its record does not load

  // The position in the list, kept by the caller and moved on by `flight_view`. Each call goes
  // past the summaries that give no view and stops after the next one that does.
  std::size_t next = 0;
  std::vector<json> views;
  while (auto view = flight_view(rig.state(), list, next)) views.push_back(*view);
  EXPECT_EQ(next, list.size());
  // Seven summaries give four views: the missing record, the queued flight and the one with a null
  // question are passed over.
  ASSERT_EQ(views.size(), 4u);
  // The ellipsis comes on top of the 600 characters kept. Fields the question does not have are
  // written as null and not left out.
  EXPECT_EQ(views[0], (json{{"botId", "asker"},
                            {"botName", "Bot asker"},
                            {"context", nullptr},
                            {"flightId", plain.id},
                            {"options", nullptr},
                            {"question", std::string(600, 'q') + "\u2026"},
                            {"stepId", nullptr}}));
  EXPECT_EQ(views[1]["context"], std::string(600, 'c') + "\u2026");
  EXPECT_EQ(views[1]["options"], (json{"yes", "no"}));
  EXPECT_EQ(views[1]["stepId"], 7);
  EXPECT_EQ(views[1]["question"], "Pay?");
  EXPECT_EQ(views[2]["question"], "");
  EXPECT_EQ(views[2]["context"], nullptr);
  EXPECT_EQ(views[3]["question"], "");
  EXPECT_EQ(views[3]["flightId"], not_object.id);
  // Calling again at the end of the list is allowed and gives nothing.
  EXPECT_FALSE(flight_view(rig.state(), list, next));
}

// In process: the stop's record stands over what the flight task sees.
TEST(DarovoGrounding, StopRecordsEngineStoppedAndCountsNoFailure) {
  Rig rig;
  auto plan = rig.bot("stopped", std::string(kFlies));
  ASSERT_TRUE(darovo::launch_bot(*rig.state().darovo, "stopped"));
  const std::string id = rig.queue(plan);
  // Once its first step is on disk, the script does nothing but wait. The copy loaded and saved
  // next is then not overtaken by another step of the flight.
  ASSERT_TRUE(wait_until([&] { return !rig.load(id).steps.empty(); }));
  records::Flight in_air = rig.load(id);
  in_air.ended_at = 1234;  // an end already set is kept
  ASSERT_TRUE(darovo::flights::save(*rig.state().darovo, in_air));
  // The pid has to be read now, because the stop empties the map of runners.
  const std::uint32_t pid = rig.state().flights->with_runners([&](RunnerMap& r) { return r.at(id); });
  auto events = runtime::subscribe(rig.state().events);

  fail_open_flights(*rig.state().flights, rig.state());
  EXPECT_TRUE(wait_until([&] { return process_ended(pid); }, 5s));
  EXPECT_TRUE(rig.state().flights->with_runners([](RunnerMap& r) { return r.empty(); }));
  ASSERT_TRUE(wait_until([&] { return !rig.in_air(id); }));
  // The flight task is done by now; the pause leaves room for a late write. If the task put its
  // own ending over the stop's record, the checks below would see it.
  std::this_thread::sleep_for(200ms);
  records::Flight flight = rig.load(id);
  EXPECT_EQ(flight.status, FlightStatus::Failed);
  ASSERT_TRUE(flight.error);
  EXPECT_EQ(flight.error->code, "engine_stopped");
  EXPECT_EQ(flight.error->message, "The Engine stopped during this flight.");
  EXPECT_EQ(flight.ended_at, 1234u);
  // The flight counts as failed but not against its bot: the engine's stop is no fault of the
  // plan.
  EXPECT_EQ(rig.state().darovo->with_registry(
                [](darovo::Registry& r) { return r.bots.at("stopped").state.consecutive_failures; }),
            0u);
  // The stop writes its record without announcing it, and the flight task adds no event
  // afterwards.
  EXPECT_TRUE(event_kinds(drain_events(events), "darovo.flight").empty());
}

// ---- the built engine ---------------------------------------------------------

// A launched bot watching a folder, made in the engine's home before it
// starts, with a file that arrived after the launch: the engine's second
// pass flies it. While an engine runs, its files are only read.
struct StopRig {
  // Must stay the first member: the watched folder and the runner's record file are built from its
  // path, and members are initialised in the order they are declared.
  EngineHome home;
  std::filesystem::path watched = home.path / "watched";
  std::filesystem::path darovo_root;
  ScopedEnv runner{kRunnerVariable.data(), doubles::fake_runner_program().string()};
  ScopedEnv record{"FAKE_RUNNER_RECORD", (home.path / "runner-record.jsonl").string()};

  StopRig() {
    std::filesystem::create_directories(watched);
    // HOME points at the engine's home only while the constructor runs. The cached locations are
    // dropped before the lookup, so that it uses this HOME, and again at the end, so that later
    // lookups do not keep it.
    ScopedEnv as_engine("HOME", home.path.string());
    paths::reset_location_cache_for_tests();
    darovo_root = paths::darovo_dir();
    // The store is local to the constructor, so the test no longer holds it when the engine opens
    // the same folder.
    auto store = darovo::open(darovo_root, std::make_shared<FakeCredentialStore>());
    auto plan = tessivar::json::read<records::FlightPlan>(
        R"({"id":"watcher","name":"Watcher","triggers":[{"type":"folder","path":")" + watched.string() +
        R"("}],"steps":[{"id":"s1","type":"notify","text":"hi","fake":)" + std::string(kFlies) + "}]}");
    EXPECT_TRUE(plan) << plan.error().message;
    if (plan) EXPECT_TRUE(darovo::save_plan(*store, *plan));
    EXPECT_TRUE(darovo::launch_bot(*store, "watcher"));
    paths::reset_location_cache_for_tests();
    std::ofstream(watched / "new.txt") << "arrived";
  }

  // The one flight record on disk, read as a file.
  std::optional<records::Flight> flight_file() const {
    std::error_code ec;
    // The error code keeps a folder that does not exist yet from throwing, which lets callers poll
    // before the first flight. Two or more files also give nothing, so an unexpected second flight
    // makes the checks fail.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(darovo_root / "flights" / "watcher", ec))
      files.push_back(entry.path());
    if (files.size() != 1) return std::nullopt;
    return darovo::flights::read_flight_file(files[0]);
  }

  // The runner's pid once its flight is in the air with its first step.
  std::uint32_t runner_in_flight() const {
    // Waits for a step as well as the status, since a step on disk means that the runner has
    // started and written. Returns 0 when that does not happen in time or the record is empty, and
    // callers must check for it.
    bool flying = eventually(
        [&] {
          auto flight = flight_file();
          return flight && flight->status == FlightStatus::Flying && !flight->steps.empty();
        },
        30s);
    if (!flying) return 0;
    std::ifstream in(home.path / "runner-record.jsonl");
    std::string line;
    if (!std::getline(in, line)) return 0;
    return json::parse(line)["pid"].get<std::uint32_t>();
  }

  // Read from the bot's state file and not through a store, as an engine may have the folder open.
  // An unreadable state gives 999, which cannot pass for the expected zero.
  std::uint32_t failures() const {
    auto state = tessivar::json::read<records::BotState>(slurp(darovo_root / "bots" / "watcher" / "state.json"));
    EXPECT_TRUE(state) << (state ? "" : state.error().message);
    return state ? state->consecutive_failures : 999;
  }

  // The same check after each kind of stop: the flight failed with the engine's code, and the
  // bot's count of failures did not grow. A missing record ends the helper early.
  void expect_engine_stopped() const {
    auto flight = flight_file();
    ASSERT_TRUE(flight);
    EXPECT_EQ(flight->status, FlightStatus::Failed);
    ASSERT_TRUE(flight->error);
    EXPECT_EQ(flight->error->code, "engine_stopped");
    EXPECT_EQ(failures(), 0u);
  }
};

TEST(DarovoEngineStop, InterruptAndShutdownRecordEngineStopped) {
  // Each way of stopping gets a home, bot and engine of its own, so the single flight file is the
  // one from that pass.
  for (const bool by_route : {false, true}) {
    SCOPED_TRACE(by_route ? "shutdown route" : "SIGINT");
    StopRig rig;
    const std::string hub = hub_secret(rig.home);
    ServingEngine engine(rig.home, nullptr, {"serve", "--stay"});
    ASSERT_NE(engine.port, 0) << rig.home.log();
    const std::uint32_t runner = rig.runner_in_flight();
    ASSERT_NE(runner, 0u) << rig.home.log();
    if (by_route) {
      HttpReply r = call(engine.port, RequestSpec{"POST", "/engine/v1/shutdown", hub, {}, {}, {}});
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      ::kill(engine.pid, SIGINT);
    }
    // A stop in the middle of a flight is still an orderly one, with exit status 0. The record is
    // read after the process has ended, when nothing can change it any more.
    EngineRun done = engine.finish(60s);
    EXPECT_EQ(done.status, 0) << rig.home.log();
    EXPECT_TRUE(eventually([&] { return process_ended(runner); }, 5s));
    rig.expect_engine_stopped();
  }
}

TEST(DarovoEngineStop, KilledEngineLeavesNoRunnerAndTheNextStartRecordsTheFlight) {
  StopRig rig;
  {
    // The inner block ends the first engine's object before another engine starts on the same
    // home.
    ServingEngine engine(rig.home, nullptr, {"serve", "--stay"});
    ASSERT_NE(engine.port, 0) << rig.home.log();
    const std::uint32_t runner = rig.runner_in_flight();
    ASSERT_NE(runner, 0u) << rig.home.log();
    ::kill(engine.pid, SIGKILL);
    engine.finish(60s);
    // The killed engine cannot tell its runner anything. The script runs until its input ends, and
    // that happens when the engine's side of the pipe goes away with it.
    EXPECT_TRUE(eventually([&] { return process_ended(runner); }, 5s));
    auto left = rig.flight_file();
    ASSERT_TRUE(left);
    // SIGKILL cannot be caught, so the record still says Flying. This is the state the next start
    // has to put right.
    EXPECT_EQ(left->status, FlightStatus::Flying);
  }
  // Leaves the log to the next engine alone, so nothing the killed one wrote can be taken for it.
  std::filesystem::remove(rig.home.path / ".tessivar" / "engine" / "logs" / "engine.log");
  ServingEngine next(rig.home, nullptr, {"serve", "--stay"});
  ASSERT_NE(next.port, 0) << rig.home.log();
  // Checked at once, without polling: the leftover flight must have been recorded as failed by the
  // time the engine serves.
  rig.expect_engine_stopped();
  ::kill(next.pid, SIGINT);
  // The second engine is stopped in the ordinary way and must also end with status 0, after having
  // taken over the leftover flight.
  EXPECT_EQ(next.finish(60s).status, 0);
}

}  // namespace
}  // namespace tessivar::darovo_api::grounding
