// Flying, testing and grounding a bot by hand over real HTTP, answers to a
// waiting flight against the fake runner, and the events a save, launch,
// flight, grounding and delete send.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_calls.hpp"
#include "darovo_rig.hpp"
#include "support/engine_log.hpp"
#include "support/event_log.hpp"
#include "support/json_text.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessivar::darovo_api::fly_route_tests {
namespace {

using namespace testing;
using namespace testing_rig;
using records::FlightMode;
using records::FlightStatus;

// One refusal serves both routes: flying and testing share it, whatever the mode of the flight
// already there.
const std::string kInFlightBody = error_body("in_flight", "This bot is already flying. Wait for it to land.");

// Sends no body, so `darovo_call` adds no content type either. What the routes record about the
// caller can therefore come from the secret alone.
HttpReply post(TestEngine& engine, const std::string& target, const std::string& secret) {
  return darovo_call(engine, "POST", "/engine/v1/darovo/" + target, secret);
}

// The queued flight's reply, from the record the queue saved.
std::string queued_reply(const records::Flight& f, const std::string& mode, const std::string& trigger) {
  // Spelled out as text so that the key order is checked too. Mode and trigger come from the
  // caller and not from the record, which keeps a wrong value in the record from agreeing with
  // itself. Version 1 holds because each bot is saved just once.
  return R"({"id":")" + f.id + R"(","botId":")" + f.bot_id + R"(","botName":")" + f.bot_name +
         R"(","version":1,"mode":")" + mode + R"(","trigger":")" + trigger + R"(","status":"queued","queuedAt":)" +
         std::to_string(f.queued_at) + R"(,"tokens":{"input":0,"output":0},"steps":0})";
}

// Without the starter every queued flight stays queued.
TEST(DarovoFlyRoutes, FlyAndTestQueueAndRefuse) {
  TestEngine engine;
  api::AppState& state = engine.state();
  DarovoCallers apps(engine);
  add_bot(state, "g");
  add_bot(state, "t");
  // `add_bot` finds "steps" in the members and leaves its default step out, so this bot is saved
  // with an empty list. Saving accepts that; flying refuses it below.
  add_bot(state, "empty", R"("steps":[])");
  auto lim = add_bot(state, "lim", R"("limits":{"flightsPerDay":1})");
  auto events = runtime::subscribe(state.events);

  // Grounded, as every new bot is: flown by hand all the same.
  HttpReply flown = post(engine, "bots/g/fly", apps.hub);
  EXPECT_EQ(flown.status, 202);
  EXPECT_EQ(flown.header("content-type"), "application/json");
  std::string id = json_of(flown.body)["id"];
  // Reads the record back by the id in the reply, so the reply is compared with what was really
  // saved.
  auto flight = darovo::flights::load(*state.darovo, id);
  ASSERT_TRUE(flight);
  EXPECT_EQ(flown.body, queued_reply(*flight, "live", "manual"));
  // The hub's secret made the call, and its app name ends up in `by`.
  EXPECT_EQ(flight->trigger, (records::FlightTrigger{.type = "manual", .data = nullptr, .by = "hub"}));
  // Queuing sends exactly one flight event, and its data is the flight's summary in compact form.
  EXPECT_EQ(event_kinds(drain_events(events), "darovo.flight"),
            (std::vector<std::string>{json::write_compact(flight_value(darovo::flights::summarize(*flight)))}));
  // The first flight is still queued, not in the air, and already blocks the bot. Both modes are
  // refused.
  EXPECT_EQ(post(engine, "bots/g/fly", apps.darovo).body, kInFlightBody);
  EXPECT_EQ(post(engine, "bots/g/test", apps.darovo).body, kInFlightBody);

  // Needs a bot of its own, since "g" is held by its queued flight.
  HttpReply tested = post(engine, "bots/t/test", apps.darovo);
  EXPECT_EQ(tested.status, 202);
  auto test_flight = darovo::flights::load(*state.darovo, json_of(tested.body)["id"].get<std::string>());
  ASSERT_TRUE(test_flight);
  EXPECT_EQ(tested.body, queued_reply(*test_flight, "test", "test"));
  EXPECT_EQ(test_flight->trigger.by, "darovo");

  EXPECT_EQ(post(engine, "bots/empty/fly", apps.hub).body, error_body("invalid_bot", "Add at least one step first."));
  EXPECT_EQ(post(engine, "bots/nobody/test", apps.hub).body, kNoBotBody);
  EXPECT_EQ(post(engine, "bots/nobody/fly", apps.hub).status, 404);

  // One live flight today reaches a limit of one; a test flight is not held.
  auto landed = darovo::flights::create(*state.darovo, lim, FlightMode::Live, {.type = "manual", .by = "hub"});
  ASSERT_TRUE(landed);
  // The flight has to be over before the next call. Left queued, it would bring the in_flight
  // refusal and the daily limit would never be reached.
  landed->status = FlightStatus::Landed;
  landed->ended_at = landed->queued_at;
  ASSERT_TRUE(darovo::flights::save(*state.darovo, *landed));
  HttpReply limited = post(engine, "bots/lim/fly", apps.hub);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, error_body("flights_per_day", "This bot reached its limit of 1 flights today."));
  EXPECT_EQ(post(engine, "bots/lim/test", apps.hub).status, 202);
}

TEST(DarovoFlyRoutes, GroundAnswersWithTheDetail) {
  TestEngine engine;
  api::AppState& state = engine.state();
  DarovoCallers apps(engine);
  add_bot(state, "idle");
  add_bot(state, "busy");
  // Launched through the store and not over the route, so that grounding has a launched state to
  // clear. "idle" is left as it was saved.
  ASSERT_TRUE(darovo::launch_bot(*state.darovo, "busy"));
  std::string queued = json_of(post(engine, "bots/busy/fly", apps.hub).body)["id"];
  // Subscribed after the launch and the queuing, so that the events counted below are those of the
  // two groundings.
  auto events = runtime::subscribe(state.events);

  // Not launched: grounded again all the same.
  HttpReply idle = post(engine, "bots/idle/ground", apps.hub);
  EXPECT_EQ(idle.status, 200);
  // Grounding answers with the same bytes as a read of the bot, here made by an app that may not
  // ground it but may read it.
  EXPECT_EQ(idle.body, engine.get("/engine/v1/darovo/bots/idle", apps.other).body);
  EXPECT_TRUE(engine_log_has("darovo: idle grounded by hub"));

  HttpReply busy = post(engine, "bots/busy/ground", apps.darovo);
  EXPECT_EQ(busy.status, 200);
  EXPECT_NE(busy.body.find(R"("launched":false)"), std::string::npos);
  EXPECT_EQ(busy.body, engine.get("/engine/v1/darovo/bots/busy", apps.other).body);
  EXPECT_TRUE(engine_log_has("darovo: busy grounded by darovo"));
  // No starter or runner is at work here, so the queued flight can have been ended only by the
  // grounding request itself.
  EXPECT_EQ(darovo::flights::load(*state.darovo, queued)->status, FlightStatus::Grounded);

  auto all = drain_events(events);
  auto changed = event_kinds(all, "darovo.bots.changed");
  // Two changes for two requests: a bot that was not launched still announces its grounding.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(json_of(changed[0])["id"], "idle");
  EXPECT_EQ(json_of(changed[1])["id"], "busy");
  auto flights = event_kinds(all, "darovo.flight");
  // "idle" had no flight, so the single flight event belongs to the one queued for "busy".
  ASSERT_EQ(flights.size(), 1u);
  EXPECT_EQ(json_of(flights[0])["status"], "grounded");

  HttpReply missing = post(engine, "bots/nobody/ground", apps.hub);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, kNoBotBody);
}

// Script for the fake runner: it asks a question for step s1, waits for one answer and then lands.
// The flight can therefore finish only after an answer got through.
constexpr const char* kAsks = R"([{"line":{"type":"needs_you","stepId":"s1","question":"Go?"}},{"wait_answer":1},
  {"line":{"type":"land","status":"landed"}}])";

TEST(DarovoFlyRoutes, AnswersReachTheWaitingRunner) {
  // With an hour to answer, the flight is still waiting after all the refused attempts below, even
  // on a slow machine.
  Rig rig(FlightTiming{.answer = 1h, .ground_grace = 1s, .idle = 24h});
  api::AppState& state = rig.state();
  TestEngine& engine = rig.engine();
  DarovoCallers apps(engine);
  auto answer = [&](const std::string& flight, const std::string& secret, const std::string& body) {
    return darovo_call(engine, "POST", "/engine/v1/darovo/flights/" + flight + "/answer", secret, body);
  };
  const std::string kNotWaiting = error_body("not_waiting", "This flight is not waiting for an answer.");

  auto asker = rig.bot("asker", kAsks);
  const std::string id = rig.queue(asker);
  rig.wait_status(id, FlightStatus::NeedsYou);

  // The open question belongs to s1. An answer for s2 is refused like one to a flight that asks
  // nothing, and the question stays open.
  EXPECT_EQ(answer(id, apps.darovo, R"({"stepId":"s2","answer":{"choice":2}})").body, kNotWaiting);
  EXPECT_EQ(answer(id, apps.other, R"({"stepId":"s1","answer":1})").body, kDarovoOnlyBody);
  // The body reader refuses first, whoever calls.
  const struct {
    // Broken JSON gives 400. JSON that parses but lacks a field, has one of the wrong type or
    // names one twice gives 422.
    std::string body;
    int status;
  } unreadable[] = {
      {R"({"stepId":"s1",)", 400},
      {R"({"stepId":"s1"})", 422},
      {R"({"answer":1})", 422},
      {R"({"stepId":1,"answer":1})", 422},
      {R"({"stepId":"s1","answer":1,"answer":2})", 422},
  };
  for (const auto& c : unreadable) {
    // An app that may not answer gets the same refusal as the hub here, while its readable body
    // above got darovo_only. That is how the order of the two checks shows.
    for (const std::string& secret : {apps.other, apps.hub}) {
      HttpReply refused = answer(id, secret, c.body);
      EXPECT_EQ(refused.status, c.status) << c.body;
      EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8") << c.body;
    }
  }
  // None of the refused answers was passed on to the runner.
  EXPECT_TRUE(rig.recorded("received").empty());

  // The unknown key "extra" is accepted and dropped: the line the runner records below does not
  // contain it.
  HttpReply sent = answer(id, apps.darovo, R"({"stepId":"s1","answer":{"choice":2},"extra":true})");
  EXPECT_EQ(sent.status, 202);
  EXPECT_EQ(sent.body, R"({"ok":true})");
  EXPECT_EQ(rig.finished(id).status, FlightStatus::Landed);
  // The recorded line is held as a JSON string and not as a parsed object, so this compares the
  // exact text with its sorted keys. The caller's app name is added as `by`.
  EXPECT_EQ(rig.recorded("received"),
            (std::vector<nlohmann::json>{R"({"answer":{"choice":2},"by":"darovo","stepId":"s1","type":"answer"})"}));
  EXPECT_EQ(answer(id, apps.hub, R"({"stepId":"s1","answer":1})").body, kNotWaiting);

  // A null answer is an answer; the two-element form reads.
  auto nuller = rig.bot("nuller", kAsks);
  const std::string second = rig.queue(nuller);
  rig.wait_status(second, FlightStatus::NeedsYou);
  // The array is read by position: first the step id, then the answer.
  EXPECT_EQ(answer(second, apps.hub, R"(["s1",null])").status, 202);
  EXPECT_EQ(rig.finished(second).status, FlightStatus::Landed);
  // The first flight's line is still in the record, so the newest one is taken.
  EXPECT_EQ(rig.recorded("received").back(),
            nlohmann::json(R"({"answer":null,"by":"hub","stepId":"s1","type":"answer"})"));

  // Still waiting on disk, but no runner flies it any more.
  auto stale = darovo::flights::create(*state.darovo, asker, FlightMode::Live, {.type = "manual", .by = "hub"});
  ASSERT_TRUE(stale);
  stale->status = FlightStatus::NeedsYou;
  // The step matches the answer sent below, which leaves the lack of a runner as the reason for
  // the refusal.
  stale->question = {{"stepId", "s1"}};
  ASSERT_TRUE(darovo::flights::save(*state.darovo, *stale));
  EXPECT_EQ(answer(stale->id, apps.hub, R"({"stepId":"s1","answer":"yes"})").body,
            error_body("not_running", "This flight is no longer running."));
  for (const char* unknown : {"nope", "f..%2F..%2Fbots"}) {
    HttpReply missing = answer(unknown, apps.hub, R"({"stepId":"s1","answer":1})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, error_body("not_found", "There is no flight with this id."));
  }
}

// Each change announces itself once it has happened.
TEST(DarovoFlyRoutes, EventsOfSaveLaunchFlyGroundAndDelete) {
  Rig rig;
  TestEngine& engine = rig.engine();
  DarovoCallers apps(engine);
  auto events = runtime::subscribe(rig.state().events);
  // The script for the fake runner travels inside the step under "fake". It reports one running
  // step and then waits, so the flight stays in the air until it is grounded.
  const std::string plan = R"({"id":"ev","name":"Events","steps":[{"id":"s1","type":"notify","text":"hi",)"
                           R"("fake":[{"line":{"type":"step","stepId":"a","status":"running"}},{"end":"wait"}]}]})";
  ASSERT_EQ(darovo_call(engine, "PUT", "/engine/v1/darovo/bots/ev", apps.darovo, plan).status, 200);
  ASSERT_EQ(post(engine, "bots/ev/launch", apps.darovo).status, 200);
  HttpReply flown = post(engine, "bots/ev/fly", apps.darovo);
  ASSERT_EQ(flown.status, 202);
  const std::string id = json_of(flown.body)["id"];
  // Grounding a flight that is still queued would take another path, so the test waits until the
  // runner has it.
  rig.wait_status(id, FlightStatus::Flying);
  ASSERT_EQ(post(engine, "bots/ev/ground", apps.hub).status, 200);
  EXPECT_EQ(rig.finished(id).status, FlightStatus::Grounded);
  // The delete has to wait for the flight's end and for the lifecycle's jobs to finish, so that
  // the last flight event comes before the delete's in the stream.
  EXPECT_TRUE(wait_until([&] { return rig.state().lifecycle->jobs() == 0; }));
  ASSERT_EQ(darovo_call(engine, "DELETE", "/engine/v1/darovo/bots/ev", apps.hub).status, 200);

  auto all = drain_events(events);
  // Shared beginning of two expected events; each adds its own launched count. The keys are in
  // alphabetical order, which puts that count near the end.
  const std::string counts = R"({"counts":{"bots":1,"flying":0,"groundedByZeph":0,"launched":)";
  auto changed = event_kinds(all, "darovo.bots.changed");
  ASSERT_EQ(changed.size(), 4u);
  EXPECT_EQ(changed[0], counts + R"(0,"needsYou":0},"id":"ev"})");
  EXPECT_EQ(changed[1], counts + R"(1,"needsYou":0},"id":"ev"})");
  // Only the launched count is compared here, because the runner may still be stopping when this
  // event is sent, so the flying count is not fixed.
  EXPECT_EQ(json_of(changed[2])["counts"]["launched"], 0);
  EXPECT_EQ(changed[3], R"({"counts":{"bots":0,"flying":0,"groundedByZeph":0,"launched":0,"needsYou":0},"id":"ev"})");
  std::vector<std::string> statuses;
  for (const std::string& data : event_kinds(all, "darovo.flight")) {
    nlohmann::json value = json_of(data);
    EXPECT_EQ(value["id"], id);
    statuses.push_back(value["status"]);
  }
  // How many events lie between the first and the last is left open; the two ends are what must
  // hold.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), "queued");
  EXPECT_EQ(statuses.back(), "grounded");
  // The order of the whole stream: the flight is queued after the launch
  // and ends before the delete.
  auto at = [&](const std::string& prefix) {
    // Position of the first event that starts with the prefix, or the size of the list if none
    // does. Each event reads "kind data", so the space after a kind ends it and the data can
    // follow to pick one event out.
    return std::find_if(all.begin(), all.end(), [&](const std::string& e) { return e.starts_with(prefix); }) -
           all.begin();
  };
  EXPECT_LT(at("darovo.bots.changed " + changed[1]), at("darovo.flight "));
  EXPECT_LT(at("darovo.flight "), at("darovo.bots.changed " + changed[3]));
}

}  // namespace
}  // namespace tessivar::darovo_api::fly_route_tests
