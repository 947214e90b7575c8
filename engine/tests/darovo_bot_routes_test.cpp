// The bot routes over real HTTP: the overview, the bot list and detail with
// each optional key of the summary, the versions and the version parameter,
// launch, delete with a flight in the air, ground-all, and the Darovo-or-hub
// rule before every lookup.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/plan.hpp"
#include "darovo/store.hpp"
#include "darovo_calls.hpp"
#include "darovo_rig.hpp"
#include "doubles/fake_runner.hpp"
#include "support/engine_log.hpp"
#include "support/event_log.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessivar::darovo_api::bot_route_tests {
namespace {

using namespace testing;
using namespace testing_rig;
using records::FlightMode;
using records::FlightStatus;

// Spliced unparsed into larger expected bodies and compared as exact text, so the keys must stay
// in alphabetical order with no spaces.
const std::string kZeroCounts = R"({"bots":0,"flying":0,"groundedByZeph":0,"launched":0,"needsYou":0})";
// Answers a well-formed version number that has no stored file, and also a version asked of an
// unknown bot.
const std::string kNoVersionBody = error_body("not_found", "There is no such version.");

std::string num(std::uint64_t n) { return std::to_string(n); }

// Writes a flight straight into the store, so no runner is involved. The start time is set equal
// to the queue time, which lets the expected JSON use one number for both. Only a status that is
// no longer open gets an end time, one past the queue time: Failed has `endedAt`, NeedsYou does
// not. If creation fails, the test is marked failed and an empty flight comes back.
records::Flight saved_flight(api::AppState& state, const records::FlightPlan& plan, FlightStatus status) {
  auto flight =
      darovo::flights::create(*state.darovo, plan, FlightMode::Live, {.type = "manual", .data = nullptr, .by = "hub"});
  EXPECT_TRUE(flight);
  if (!flight) return {};
  flight->status = status;
  flight->started_at = flight->queued_at;
  if (!records::is_open(status)) flight->ended_at = flight->queued_at + 1;
  EXPECT_TRUE(darovo::flights::save(*state.darovo, *flight));
  return *flight;
}

// Reads the bot from the store rather than over HTTP, so expected values don't come from the route
// under test. An unknown id marks the test as failed and yields a default view, so the caller
// keeps running.
darovo::BotView view_of(api::AppState& state, const std::string& id) {
  auto found = darovo::bot_view(*state.darovo, id);
  EXPECT_TRUE(found) << id;
  return found ? found->second : darovo::BotView{};
}

TEST(DarovoBotRoutes, EmptyStoreAndTheRunnerLookup) {
  TestEngine engine;
  DarovoCallers apps(engine);
  {
    // Each override lives only for its own block. The same engine answers `found` false and then
    // true, so the lookup must not be fixed when the engine starts.
    ScopedEnv no_runner(kRunnerVariable.data(), nullptr);
    EXPECT_EQ(engine.get("/engine/v1/darovo", apps.other).body,
              R"({"counts":)" + kZeroCounts + R"(,"parallel":2,"runner":{"found":false,"protocol":1}})");
  }
  {
    ScopedEnv runner(kRunnerVariable.data(), doubles::fake_runner_program().string());
    HttpReply found = engine.get("/engine/v1/darovo", apps.other);
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.header("content-type"), "application/json");
    EXPECT_EQ(found.body, R"({"counts":)" + kZeroCounts + R"(,"parallel":2,"runner":{"found":true,"protocol":1}})");
  }
  EXPECT_EQ(engine.get("/engine/v1/darovo/bots", apps.other).body, R"({"bots":[]})");
  // With nothing to ground, the route still answers with a count of 0 and not with an error.
  EXPECT_EQ(darovo_call(engine, "POST", "/engine/v1/darovo/ground-all", apps.hub).body,
            R"({"counts":)" + kZeroCounts + R"(,"grounded":0})");
}

TEST(DarovoBotRoutes, SummariesLeaveOutWhatTheViewLacks) {
  TestEngine engine;
  api::AppState& state = engine.state();
  DarovoCallers apps(engine);
  darovo::DarovoStore& store = *state.darovo;

  add_bot(state, "plain");
  // The secrets are named B first, then A. The summary below expects `["A_KEY","B_KEY"]`, so the
  // sorting is tested and not just the order of appearance.
  add_bot(state, "keyed", R"("steps":[{"id":"s1","type":"notify","text":"{{secret.B_KEY}} {{secret.A_KEY}}"}])");
  add_bot(state, "timed", R"("triggers":[{"type":"schedule","every":"1h"}])");
  ASSERT_TRUE(darovo::launch_bot(store, "timed"));
  auto zeph = add_bot(state, "zeph");
  ASSERT_TRUE(darovo::launch_bot(store, "zeph"));
  // Three failures in a row ground the bot. The text of the last one ends up in the reason: "3
  // flights in a row failed. Last error: boom".
  for (int i = 0; i < 3; ++i) (void)darovo::record_flight_outcome(store, "zeph", std::string("boom"));
  // This flight is written directly to the store and doesn't pass through `record_flight_outcome`,
  // so the reason still says 3. Its own error, "It broke.", must appear under `lastFlight`, while
  // "boom" stays in `groundedByZeph`.
  records::Flight failed = saved_flight(state, zeph, FlightStatus::Failed);
  failed.error = records::FlightError{"runner_failed", "It broke."};
  ASSERT_TRUE(darovo::flights::save(store, failed));
  // Grounded, with its question still open: the open flight comes first.
  auto asking = add_bot(state, "asking");
  records::Flight waiting = saved_flight(state, asking, FlightStatus::NeedsYou);

  auto plain = view_of(state, "plain");
  auto keyed = view_of(state, "keyed");
  auto timed = view_of(state, "timed");
  auto zv = view_of(state, "zeph");
  auto av = view_of(state, "asking");
  // Both optionals are dereferenced while the expected text is built, so the test has to stop here
  // if either is empty.
  ASSERT_TRUE(timed.next_flight_at && zv.grounded_by_zeph);

  // Builds the `lastFlight` object with its keys in alphabetical order. `endedAt` and `error` both
  // fall between `botName` and `id`, which is why one string collects them, each with its trailing
  // comma. With neither set, that string is empty and the keys vanish instead of showing null.
  auto flight_text = [](const records::Flight& f, const std::string& bot, const std::string& status) {
    std::string q = num(f.queued_at);
    std::string ended = f.ended_at ? R"("endedAt":)" + num(*f.ended_at) + "," : "";
    if (f.error) ended += R"("error":{"code":")" + f.error->code + R"(","message":")" + f.error->message + "\"},";
    return "{\"botId\":\"" + bot + "\",\"botName\":\"Bot " + bot + "\"," + ended + "\"id\":\"" + f.id +
           R"(","mode":"live","queuedAt":)" + q + R"(,"startedAt":)" + q + R"(,"status":")" + status +
           R"(","steps":0,"tokens":{"input":0,"output":0},"trigger":"manual","version":1})";
  };
  // Ordered by id, not by the order in which the bots were added. The position matters again
  // below: index 4 is zeph, whose summary is reused in the detail body. `lastFlight`,
  // `nextFlightAt` and `groundedByZeph` appear only for the bots that have them.
  const std::string summaries[] = {
      R"({"description":"","id":"asking","lastFlight":)" + flight_text(waiting, "asking", "needs_you") +
          R"(,"launched":false,"missingSecrets":[],"name":"Bot asking","state":"needs_you","updatedAt":)" +
          num(av.updated_at) + R"(,"version":1})",
      R"({"description":"","id":"keyed","launched":false,"missingSecrets":["A_KEY","B_KEY"],"name":"Bot keyed",)"
      R"("state":"grounded","updatedAt":)" +
          num(keyed.updated_at) + R"(,"version":1})",
      R"({"description":"","id":"plain","launched":false,"missingSecrets":[],"name":"Bot plain",)"
      R"("state":"grounded","updatedAt":)" +
          num(plain.updated_at) + R"(,"version":1})",
      R"({"description":"","id":"timed","launched":true,"missingSecrets":[],"name":"Bot timed","nextFlightAt":)" +
          num(*timed.next_flight_at) + R"(,"state":"ready","updatedAt":)" + num(timed.updated_at) + R"(,"version":1})",
      R"({"description":"","groundedByZeph":{"at":)" + num(zv.grounded_by_zeph->at) +
          R"(,"reason":"3 flights in a row failed. Last error: boom"},"id":"zeph","lastFlight":)" +
          flight_text(failed, "zeph", "failed") +
          R"(,"launched":false,"missingSecrets":[],"name":"Bot zeph","state":"grounded_by_zeph","updatedAt":)" +
          num(zv.updated_at) + R"(,"version":1})",
  };
  std::string list = R"({"bots":[)";
  // The list ends in `[` only before the first entry, so a comma goes in front of every later one.
  for (const std::string& s : summaries) list += (list.back() == '[' ? "" : ",") + s;
  EXPECT_EQ(engine.get("/engine/v1/darovo/bots", apps.other).body, list + "]}");

  HttpReply detail = engine.get("/engine/v1/darovo/bots/zeph", apps.other);
  EXPECT_EQ(detail.status, 200);
  // The detail pairs the plan, with its default limits filled in and its keys in alphabetical
  // order, with the same summary text that the list gives.
  EXPECT_EQ(detail.body,
            R"({"plan":{"description":"","id":"zeph","limits":{"flightsPerDay":96,"timeoutSec":300,)"
            R"("tokensPerFlight":20000},"missedFlights":"skip","name":"Bot zeph","permissions":{"hosts":[],)"
            R"("mcpTools":[],"telegram":[]},"steps":[{"id":"s1","text":"hi","type":"notify"}],"triggers":[],)"
            R"("updatedAt":)" +
                num(zv.updated_at) + R"(,"version":1},"status":)" + summaries[4] + "}");
  // The second id decodes to `../bots/zeph`, which as a path would lead back to a real bot. The
  // third differs only in case, which a file system that ignores case would accept. Both must get
  // the same answer as a plain unknown id.
  for (const char* id : {"nobody", "..%2Fbots%2Fzeph", "ZEPH"}) {
    HttpReply missing = engine.get(std::string("/engine/v1/darovo/bots/") + id, apps.other);
    EXPECT_EQ(missing.status, 404) << id;
    EXPECT_EQ(missing.body, kNoBotBody) << id;
  }
}

TEST(DarovoBotRoutes, VersionsAndTheVersionParameter) {
  TestEngine engine;
  api::AppState& state = engine.state();
  DarovoCallers apps(engine);
  std::vector<records::FlightPlan> saved;
  // Saving the same id again makes a new version, so `saved[i]` holds version i + 1 and its
  // description reads "take" followed by that number.
  for (int i = 1; i <= 10; ++i) saved.push_back(add_bot(state, "v", R"("description":"take )" + num(i) + "\""));
  const auto& root = state.darovo->root;
  // Leaves versions 1, 2 and 10. The gap shows that the list follows the files that exist, and the
  // 10 shows that it sorts by number: sorted as text, newest first, the order would be 2, 10, 1.
  for (std::uint32_t n = 3; n <= 9; ++n) std::filesystem::remove(darovo::plan::version_file(root, "v", n));

  // Takes an index into `saved`, not a version: `entry(9)` describes version 10.
  auto entry = [&](std::size_t i) {
    return R"({"name":"Bot v","updatedAt":)" + num(saved[i].updated_at) + R"(,"version":)" + num(i + 1) + "}";
  };
  EXPECT_EQ(engine.get("/engine/v1/darovo/bots/v/versions", apps.other).body,
            R"({"versions":[)" + entry(9) + "," + entry(1) + "," + entry(0) + "]}");
  EXPECT_EQ(engine.get("/engine/v1/darovo/bots/nobody/versions", apps.other).body, kNoBotBody);

  // The stored plan as the version route returns it. Its keys follow the record's order, `id`
  // first and `updatedAt` last, unlike the alphabetical plan inside the bot detail.
  auto stored = [&](std::size_t i) {
    return R"({"id":"v","name":"Bot v","description":"take )" + num(i + 1) + R"(","version":)" + num(i + 1) +
           R"(,"triggers":[],"steps":[{"id":"s1","type":"notify","text":"hi"}],)"
           R"("permissions":{"hosts":[],"telegram":[],"mcpTools":[]},)"
           R"("limits":{"flightsPerDay":96,"tokensPerFlight":20000,"timeoutSec":300},"missedFlights":"skip",)"
           R"("updatedAt":)" +
           num(saved[i].updated_at) + "}";
  };
  auto refused = [](const std::string& text) {
    return "Invalid URL: Cannot parse `" + text + "` in `version` as an unsigned 32-bit integer";
  };
  // The number is parsed before the lookup, and the two fail differently. "010" reads as 10 and
  // "+2" as 2. 4294967295 is the largest unsigned 32-bit value, so it parses and then finds no
  // file: 404. 4294967296 is one too many and gets 400. Version 7 parses too, but its file was
  // removed above.
  const struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"v/versions/10", 200, stored(9)},
      {"v/versions/010", 200, stored(9)},
      {"v/versions/+2", 200, stored(1)},
      {"v/versions/1", 200, stored(0)},
      {"v/versions/7", 404, kNoVersionBody},
      {"v/versions/0", 404, kNoVersionBody},
      {"v/versions/4294967295", 404, kNoVersionBody},
      {"v/versions/-1", 400, refused("-1")},
      {"v/versions/7.0", 400, refused("7.0")},
      {"v/versions/abc", 400, refused("abc")},
      {"v/versions/4294967296", 400, refused("4294967296")},
      // The store is asked before any file: these ids reach v's files.
      {"nobody/versions/1", 404, kNoVersionBody},
      {"..%2Fbots%2Fv/versions/1", 404, kNoVersionBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply reply = engine.get("/engine/v1/darovo/bots/" + c.path, apps.other);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // A parameter that can't be parsed is answered in plain text; a found or missing version is
    // answered in JSON.
    EXPECT_EQ(reply.header("content-type"), c.status == 400 ? "text/plain; charset=utf-8" : "application/json");
  }

  // The direct form keeps the record's order: the trigger's type first, a
  // step's own keys before the rest in key order, and no unset key.
  add_bot(
      state, "shape",
      R"("triggers":[{"cron":"0 9 * * 1","type":"schedule"}],"steps":[{"type":"notify","z":1,"id":"s1","text":"hi"}],)"
      R"("permissions":{"mcpTools":[],"hosts":["api.example.com"]},"missedFlights":"fly_once")");
  // The plan just saved names no `telegram` list and no `limits`, yet the answer below has both:
  // an empty list and the defaults 96, 20000 and 300.
  std::uint64_t at = view_of(state, "shape").updated_at;
  EXPECT_EQ(
      engine.get("/engine/v1/darovo/bots/shape/versions/1", apps.other).body,
      R"({"id":"shape","name":"Bot shape","description":"","version":1,)"
      R"("triggers":[{"type":"schedule","cron":"0 9 * * 1"}],"steps":[{"id":"s1","type":"notify","text":"hi","z":1}],)"
      R"("permissions":{"hosts":["api.example.com"],"telegram":[],"mcpTools":[]},)"
      R"("limits":{"flightsPerDay":96,"tokensPerFlight":20000,"timeoutSec":300},"missedFlights":"fly_once",)"
      R"("updatedAt":)" +
          num(at) + "}");
}

// Every changing route refuses other apps before it looks anything up, and
// changes nothing.
TEST(DarovoBotRoutes, OnlyDarovoAndTheHubChangeBots) {
  TestEngine engine;
  api::AppState& state = engine.state();
  DarovoCallers apps(engine);
  add_bot(state, "x");
  // Subscribed after the bot is added, so the save itself can't show up in the check for no events
  // at the end.
  auto events = runtime::subscribe(state.events);
  // A valid plan with a new name. The refusal can't be put down to a bad body, and if it were
  // saved, the name and version checks below would show it.
  const std::string plan = R"({"id":"x","name":"Other","steps":[{"id":"s1","type":"notify","text":"hi"}]})";
  // Most actions are tried on an existing bot, a missing one, or both. A 404 for `nobody` would
  // mean that the lookup ran before the caller was checked.
  const struct {
    std::string method, target;
    std::optional<std::string> body;
  } cases[] = {
      {"DELETE", "/engine/v1/darovo/bots/x", {}},
      {"DELETE", "/engine/v1/darovo/bots/nobody", {}},
      {"POST", "/engine/v1/darovo/bots/x/launch", {}},
      {"POST", "/engine/v1/darovo/bots/nobody/launch", {}},
      {"POST", "/engine/v1/darovo/ground-all", {}},
      {"PUT", "/engine/v1/darovo/bots/x", plan},
      {"PUT", "/engine/v1/darovo/bots/nobody", plan},
      {"POST", "/engine/v1/darovo/bots/x/fly", {}},
      {"POST", "/engine/v1/darovo/bots/nobody/test", {}},
      {"POST", "/engine/v1/darovo/bots/x/ground", {}},
      {"POST", "/engine/v1/darovo/bots/nobody/ground", {}},
      {"POST", "/engine/v1/darovo/flights/nobody/answer", R"({"stepId":"s1","answer":1})"},
  };
  for (const std::string& secret : {apps.other, engine.add_client("shellet")}) {
    for (const auto& c : cases) {
      HttpReply reply = darovo_call(engine, c.method, c.target, secret, c.body);
      EXPECT_EQ(reply.status, 403) << c.method << " " << c.target;
      EXPECT_EQ(reply.body, kDarovoOnlyBody) << c.method << " " << c.target;
    }
  }
  auto x = view_of(state, "x");
  EXPECT_EQ(x.name, "Bot x");
  EXPECT_EQ(x.version, 1u);
  // The fly and test calls above must not have left a flight behind.
  EXPECT_TRUE(darovo::flights::list(*state.darovo, std::nullopt, 10).empty());
  EXPECT_TRUE(drain_events(events).empty());
}

TEST(DarovoBotRoutes, LaunchRefusalsThenTheDetailReadAfresh) {
  TestEngine engine;
  api::AppState& state = engine.state();
  DarovoCallers apps(engine);
  add_bot(state, "empty", R"("steps":[])");
  // ZED is used twice and comes first, but the refusal names each missing secret once and in
  // order: "Add API_KEY, ZED in Connections".
  add_bot(state, "secretive",
          R"("steps":[{"id":"s1","type":"notify","text":"{{secret.ZED}} {{secret.API_KEY}} {{secret.ZED}}"}])");
  add_bot(state, "ready");
  // The body is JSON cut off in the middle. Launches still succeed or fail on the bot alone, so
  // the route must not parse it.
  auto launch = [&](const std::string& id, const std::string& secret) {
    return darovo_call(engine, "POST", "/engine/v1/darovo/bots/" + id + "/launch", secret, R"({"ignored":)");
  };
  EXPECT_EQ(launch("empty", apps.hub).body,
            error_body("invalid_bot", "Add at least one step before launching this bot."));
  EXPECT_EQ(launch("secretive", apps.darovo).body,
            error_body("invalid_bot", "Add API_KEY, ZED in Connections before launching this bot."));
  HttpReply missing = launch("nobody", apps.hub);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, kNoBotBody);
  // A refused launch must leave the bot grounded.
  EXPECT_FALSE(view_of(state, "secretive").launched);

  // Subscribed after the refusals, so the exact comparison below expects just the one event of the
  // successful launch.
  auto events = runtime::subscribe(state.events);
  HttpReply launched = launch("ready", apps.hub);
  EXPECT_EQ(launched.status, 200);
  // The launch reply must match a detail fetched afterwards, byte for byte, so it has to be read
  // after the change and not before it.
  EXPECT_EQ(launched.body, engine.get("/engine/v1/darovo/bots/ready", apps.other).body);
  EXPECT_NE(launched.body.find(R"("launched":true)"), std::string::npos);
  EXPECT_NE(launched.body.find(R"("state":"ready")"), std::string::npos);
  EXPECT_TRUE(engine_log_has("darovo: ready launched by hub"));
  // The counts in the event already include the change: three bots, one of them launched.
  EXPECT_EQ(
      drain_events(events),
      (std::vector<std::string>{
          R"(darovo.bots.changed {"counts":{"bots":3,"flying":0,"groundedByZeph":0,"launched":1,"needsYou":0},"id":"ready"})"}));
}

TEST(DarovoBotRoutes, DeleteStopsTheFlightsInTheAir) {
  Rig rig(obeying_timing());
  api::AppState& state = rig.state();
  TestEngine& engine = rig.engine();
  DarovoCallers apps(engine);
  // The script reports step `a` as running and then waits, which keeps the flight in the air until
  // it is told to stop.
  auto plan = rig.bot("gone", R"([{"line":{"type":"step","stepId":"a","status":"running"}},{"end":"wait"}])");
  rig.bot("kept", "[]");
  ASSERT_TRUE(darovo::launch_bot(*state.darovo, "gone"));
  const std::string flying = rig.queue(plan);
  // Without this wait, the delete could arrive before any flight had taken off, and the runner
  // would never be told to ground.
  rig.wait_status(flying, FlightStatus::Flying);
  const std::string queued = rig.queue(plan);
  auto events = runtime::subscribe(state.events);

  HttpReply deleted = darovo_call(engine, "DELETE", "/engine/v1/darovo/bots/gone", apps.darovo);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  // The flight may still be landing when the reply arrives, so this polls rather than checking
  // once.
  EXPECT_TRUE(wait_until([&] { return rig.in_air() == 0; }));
  bool told = false;
  // Any matching line is enough; how many lines the runner got and in which order is left open.
  for (const nlohmann::json& line : rig.recorded("received")) told |= line == R"({"type":"ground"})";
  EXPECT_TRUE(told);
  // The flight's last record is not written for a bot that is gone.
  for (const char* folder : {"bots", "flights", "memory"})
    EXPECT_FALSE(std::filesystem::exists(state.darovo->root / folder / "gone")) << folder;
  EXPECT_TRUE(darovo::flights::list(*state.darovo, std::string("gone"), 10).empty());
  EXPECT_EQ(engine.get("/engine/v1/darovo/bots/gone", apps.other).body, kNoBotBody);
  // A second delete is answered like any unknown bot, not with another ok.
  EXPECT_EQ(darovo_call(engine, "DELETE", "/engine/v1/darovo/bots/gone", apps.hub).body, kNoBotBody);
  EXPECT_TRUE(darovo::bot_exists(*state.darovo, "kept"));

  // Events may still be on their way until the lifecycle has no jobs left. Draining earlier could
  // miss one of the grounded flights.
  EXPECT_TRUE(wait_until([&] { return state.lifecycle->jobs() == 0; }));
  auto all = drain_events(events);
  std::vector<std::string> grounded;
  for (const std::string& data : event_kinds(all, "darovo.flight")) {
    nlohmann::json value = json_of(data);
    if (value["status"] == "grounded") grounded.push_back(value["id"]);
  }
  // The two flights may be grounded in either order, so both sides are sorted. The comparison
  // still requires one grounded event per flight: a repeated one would make three entries against
  // two.
  std::sort(grounded.begin(), grounded.end());
  std::vector<std::string> both = {flying, queued};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(grounded, both);
  auto changed = event_kinds(all, "darovo.bots.changed");
  // The first entry is read below, so an empty list must end the test here.
  ASSERT_FALSE(changed.empty());
  // Its flight may still be saving while the bot goes, so only the bots
  // are counted here.
  nlohmann::json first = json_of(changed[0]);
  // The first change event must already leave the deleted bot out: of the two bots, only `kept` is
  // counted.
  EXPECT_EQ(first["id"], "gone");
  EXPECT_EQ(first["counts"]["bots"], 1);
}

// A job that fails on the pool answers 500 "internal" with its text.
TEST(DarovoBotRoutes, AFailedBlockingJobIsInternal) {
  // Adds a route of its own, since the test needs a job that is sure to fail. The throw happens
  // inside the job and not in the handler, so the error has to travel back through
  // `blocking_reply` to become the 500.
  TestEngine engine{TestEngineOptions{.extra_routes = [](api::Router& r) {
    r.get("/t/blocking", [](api::AppState& state, api::Request&) -> boost::asio::awaitable<api::Reply> {
      co_return co_await blocking_reply(state, []() -> api::Reply { throw std::runtime_error("disk on fire"); });
    });
  }}};
  HttpReply reply = engine.get("/t/blocking", engine.add_client("hub"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, error_body("internal", "disk on fire"));
}

TEST(DarovoBotRoutes, GroundAllCountsTheLaunchedBots) {
  TestEngine engine;
  api::AppState& state = engine.state();
  DarovoCallers apps(engine);
  // Two of the three bots get launched, so `grounded` must be 2 while `bots` stays 3: the bot that
  // was never launched isn't counted.
  for (const char* id : {"b", "a", "c"}) add_bot(state, id);
  ASSERT_TRUE(darovo::launch_bot(*state.darovo, "a"));
  ASSERT_TRUE(darovo::launch_bot(*state.darovo, "c"));
  // The body isn't JSON, and the call must succeed all the same.
  HttpReply reply = darovo_call(engine, "POST", "/engine/v1/darovo/ground-all", apps.darovo, "ignored");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"counts":{"bots":3,"flying":0,"groundedByZeph":0,"launched":0,"needsYou":0},"grounded":2})");
  EXPECT_TRUE(engine_log_has("darovo: 2 bots grounded by darovo"));
  // Checked in the store as well, since the reply's counts alone wouldn't prove that each bot was
  // saved as grounded.
  EXPECT_FALSE(view_of(state, "a").launched);
  EXPECT_FALSE(view_of(state, "c").launched);
}

}  // namespace
}  // namespace tessivar::darovo_api::bot_route_tests
