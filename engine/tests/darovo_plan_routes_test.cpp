// The plan check and the plan save over real HTTP: the plan reader's texts
// through both routes, what the reader fills in and keeps, the body's limit
// and content type, and the save's edges (versions, launched bots, the id
// at the address, the store's refusals) with their events.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_bots.hpp"
#include "darovo_calls.hpp"
#include "support/event_log.hpp"
#include "support/json_text.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::darovo_api::plan_route_tests {
namespace {

using namespace testing;

// One valid notify step as a bare member, without braces or a comma, so that a test can splice it
// in before the closing brace: `{"id":"a","name":"b",` + kStep + `}`. Plans expected to pass rely
// on it being valid.
const std::string kStep = R"("steps":[{"id":"s1","type":"notify","text":"hi"}])";

// Builds the refusal of the plan reader. The validation answers with the same code, invalid_bot,
// but without this prefix, so the prefix tells which of the two stages refused a plan.
std::string invalid_plan(const std::string& text) {
  return error_body("invalid_bot", "The flight plan is not valid: " + text);
}

// GoogleTest builds a new fixture for every test, so bots stored by one test are not there in the
// next.
class DarovoPlanRoutes : public ::testing::Test {
 protected:
  // Must stay declared before apps: members are initialised in declaration order, and apps is
  // built from the engine.
  TestEngine engine;
  DarovoCallers apps{engine};

  // The secret decides which app is calling; the body goes out as given, so tests can send texts
  // that are no plan at all.
  HttpReply check(const std::string& body, const std::string& secret) {
    return darovo_call(engine, "POST", "/engine/v1/darovo/validate", secret, body);
  }
  // The id is pasted into the path as it stands, with no escaping. The refusals test depends on
  // that when it passes "b%20".
  HttpReply put(const std::string& id, const std::string& body, const std::string& secret) {
    return darovo_call(engine, "PUT", "/engine/v1/darovo/bots/" + id, secret, body);
  }
};

// Each text as the user reads it, through the check (open to every app)
// and the save alike; nothing is stored either way.
TEST_F(DarovoPlanRoutes, ReaderTextsThroughBothRoutes) {
  // Subscribed before the first request, so the drain at the end covers both loops.
  auto events = runtime::subscribe(engine.state().events);
  // Each members text is spliced into a plan that already has an id and a name, so the fault under
  // test is the first thing the reader can complain about. Where two fields are missing, the table
  // pins which is named: a step of `{}` reports id, not type.
  const struct {
    std::string members;  // after "id" and "name"
    std::string text;
  } cases[] = {
      // triggers
      {R"("triggers":[{"type":"telegram"}])", "missing field `chat`"},
      {R"("triggers":[{"type":"folder","pattern":"*"}])", "missing field `path`"},
      {R"("triggers":[{"type":"bot_event"}])", "missing field `event`"},
      {R"("triggers":[{"chat":"ops"}])", "missing field `type`"},
      {R"("triggers":[{"type":"Schedule"}])",
       "unknown variant `Schedule`, expected one of `schedule`, `telegram`, `folder`, `bot_event`"},
      {R"("triggers":[{"type":"daily"}])",
       "unknown variant `daily`, expected one of `schedule`, `telegram`, `folder`, `bot_event`"},
      {R"("triggers":[{"type":5}])", "invalid type: integer `5`, expected variant identifier"},
      {R"("triggers":[{"type":null}])", "invalid type: null, expected variant identifier"},
      {R"("triggers":[true])", "invalid type: boolean `true`, expected internally tagged enum Trigger"},
      {R"("triggers":[{"type":"telegram","chat":1.5}])", "invalid type: floating point `1.5`, expected a string"},
      {R"("triggers":[{"type":"schedule","cron":false}])", "invalid type: boolean `false`, expected a string"},
      {R"("triggers":[{"type":"folder","path":["x"]}])", "invalid type: sequence, expected a string"},
      {R"("triggers":[{"type":"folder","path":{}}])", "invalid type: map, expected a string"},
      {R"("triggers":[{"type":"bot_event","event":"e","from":-7}])", "invalid type: integer `-7`, expected a string"},
      {R"("triggers":null)", "invalid type: null, expected a sequence"},
      {R"("triggers":{"type":"schedule"})", "invalid type: map, expected a sequence"},
      // permissions
      {R"("permissions":{"hosts":null})", "invalid type: null, expected a sequence"},
      {R"("permissions":{"telegram":"ops"})", "invalid type: string \"ops\", expected a sequence"},
      {R"("permissions":{"mcpTools":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("permissions":[[],[],[],[]])", "invalid length 4, expected fewer elements in array"},
      {R"("permissions":5)", "invalid type: integer `5`, expected struct Permissions"},
      {R"("permissions":"all")", "invalid type: string \"all\", expected struct Permissions"},
      // limits
      {R"("limits":{"flightsPerDay":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"("limits":{"flightsPerDay":-1})", "invalid value: integer `-1`, expected u32"},
      {R"("limits":{"timeoutSec":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"("limits":{"tokensPerFlight":null})", "invalid type: null, expected u32"},
      {R"("limits":{"tokensPerFlight":true})", "invalid type: boolean `true`, expected u32"},
      {R"("limits":{"flightsPerDay":"5"})", "invalid type: string \"5\", expected u32"},
      {R"("limits":[1,2,3,4])", "invalid length 4, expected fewer elements in array"},
      {R"("limits":null)", "invalid type: null, expected struct Limits"},
      // steps
      {R"("steps":[["s1","t"]])", "invalid type: sequence, expected struct Step"},
      {R"("steps":[{}])", "missing field `id`"},
      {R"("steps":[{"id":"s1"}])", "missing field `type`"},
      {R"("steps":[{"id":1,"type":"t"}])", "invalid type: integer `1`, expected a string"},
      {R"("steps":[{"id":"s1","type":"notify"},7])", "invalid type: integer `7`, expected struct Step"},
      {R"("steps":{})", "invalid type: map, expected a sequence"},
      // missed flights
      {R"("missedFlights":"daily")", "unknown variant `daily`, expected `skip` or `fly_once`"},
      {R"("missedFlights":{"weekly":null})", "unknown variant `weekly`, expected `skip` or `fly_once`"},
      {R"("missedFlights":{"skip":null,"fly_once":null})", "invalid value: map, expected map with a single key"},
      {R"("missedFlights":{})", "invalid value: map, expected map with a single key"},
      {R"("missedFlights":{"fly_once":1})", "invalid type: integer `1`, expected unit"},
      {R"("missedFlights":null)", "invalid type: null, expected string or map"},
      {R"("missedFlights":[])", "invalid type: sequence, expected string or map"},
      // the plan's own fields
      {R"("version":-1)", "invalid value: integer `-1`, expected u32"},
      {R"("updatedAt":1.5)", "invalid type: floating point `1.5`, expected u64"},
      {R"("description":{})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // For `"version":-1` this gives `{"id":"a","name":"b","version":-1}`.
    const std::string body = R"({"id":"a","name":"b",)" + c.members + "}";
    HttpReply checked = check(body, apps.other);
    EXPECT_EQ(checked.status, 400);
    EXPECT_EQ(checked.body, invalid_plan(c.text));
    // The address repeats the body's id "a", so the rule that both must match cannot be what
    // refuses the save.
    EXPECT_EQ(put("a", body, apps.darovo).body, invalid_plan(c.text));
  }
  // Whole bodies, for faults in id, name or the outermost value, which the splicing above cannot
  // express. Values such as 7 and null are valid JSON, so they pass the body reader and are
  // refused by the plan reader.
  const struct {
    std::string body, text;
  } wholes[] = {
      {R"({"name":"b"})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `name`"},
      // A parsed body's keys come sorted: id is read before name.
      {R"({"name":7,"id":5})", "invalid type: integer `5`, expected a string"},
      {"7", "invalid type: integer `7`, expected struct FlightPlan"},
      {"null", "invalid type: null, expected struct FlightPlan"},
      {R"("a")", "invalid type: string \"a\", expected struct FlightPlan"},
      {R"(["a"])", "invalid length 1, expected struct FlightPlan with 10 elements"},
  };
  // The saves here come from the hub, those of the first loop from the darovo app, so both callers
  // see the reader's texts.
  for (const auto& c : wholes) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(check(c.body, apps.other).body, invalid_plan(c.text));
    EXPECT_EQ(put("a", c.body, apps.hub).body, invalid_plan(c.text));
  }
  // An empty list and no events together show that none of the refused saves left a bot behind.
  EXPECT_EQ(engine.get("/engine/v1/darovo/bots", apps.other).body, R"({"bots":[]})");
  EXPECT_TRUE(drain_events(events).empty());
}

TEST_F(DarovoPlanRoutes, CheckFillsInKeepsAndNormalises) {
  // Added before the subscription, so that the final drain holds nothing but what the checks
  // themselves would publish.
  add_bot(engine.state(), "taken");
  auto events = runtime::subscribe(engine.state().events);
  // Later keys win, unknown keys go, a step keeps its own keys in order,
  // and the permission lists come out as the validation leaves them.
  HttpReply checked =
      check(R"({"name":"Gold","id":"gold","limits":{"flightsPerDay":5,"timeoutSec":60,"flightsPerDay":7},"extra":1,)"
            R"("permissions":{"hosts":["b.example.com","A.example.com","b.example.com"],"other":1},)"
            R"("triggers":[{"type":"bot_event","event":"gold.drop","from":"miner","chat":"x","type":"bot_event"}],)"
            R"("steps":[{"id":"s1","type":"notify","text":"{{secret.API_KEY}}","b":1,"a":[]}],)"
            R"("missedFlights":{"fly_once":null},"version":9,"updatedAt":5})",
            apps.other);
  EXPECT_EQ(checked.status, 200);
  // Worked through: flightsPerDay is given as 5 and then 7, so 7 stays; the missing
  // tokensPerFlight becomes 20000; the hosts b, A, b come out lower-cased, sorted and without the
  // repeat; the trigger loses chat, which a bot_event does not have. API_KEY is reported because
  // the step's text refers to it. Version 9 and updatedAt 5 are returned as sent, which the save
  // does not do.
  EXPECT_EQ(checked.body,
            R"({"missingSecrets":["API_KEY"],"plan":{"description":"","id":"gold",)"
            R"("limits":{"flightsPerDay":7,"timeoutSec":60,"tokensPerFlight":20000},"missedFlights":"fly_once",)"
            R"("name":"Gold","permissions":{"hosts":["a.example.com","b.example.com"],"mcpTools":[],"telegram":[]},)"
            R"("steps":[{"a":[],"b":1,"id":"s1","text":"{{secret.API_KEY}}","type":"notify"}],)"
            R"("triggers":[{"event":"gold.drop","from":"miner","type":"bot_event"}],"updatedAt":5,"version":9}})");

  // The array forms of the nested records, and a schedule trigger with
  // neither field: read, then judged by the validation.
  HttpReply arrays = check(
      R"({"id":"a","name":"b",)" + kStep + R"(,"permissions":[["h.example.com"]],"limits":[10,2000]})", apps.other);
  // The array form goes by position: 10 is flightsPerDay and 2000 is tokensPerFlight, with
  // timeoutSec left at its default of 300. That order differs from the sorted keys of the reply,
  // so reordering the record's fields would change what such a plan means.
  EXPECT_EQ(arrays.status, 200);
  EXPECT_NE(arrays.body.find(R"("limits":{"flightsPerDay":10,"timeoutSec":300,"tokensPerFlight":2000})"),
            std::string::npos)
      << arrays.body;
  // The outer array holds the record's fields by position and the inner one is the hosts list; the
  // two lists not given come out empty.
  EXPECT_NE(arrays.body.find(R"("permissions":{"hosts":["h.example.com"],"mcpTools":[],"telegram":[]})"),
            std::string::npos)
      << arrays.body;
  HttpReply bare = check(R"({"id":"a","name":"b","triggers":[{"type":"schedule"}]})", apps.other);
  EXPECT_EQ(bare.status, 400);
  // Without the reader's prefix, the refusal must come from the validation, which shows that a
  // schedule trigger with no fields can be read.
  EXPECT_EQ(bare.body.find("The flight plan is not valid"), std::string::npos) << bare.body;
  EXPECT_NE(bare.body.find(R"("code":"invalid_bot")"), std::string::npos);

  // A taken id is checked as any other; the validation's own text.
  EXPECT_EQ(check(R"({"id":"taken","name":"Other",)" + kStep + "}", apps.darovo).status, 200);
  // A name of one space is refused like an empty one.
  EXPECT_EQ(check(R"({"id":"taken","name":" ",)" + kStep + "}", apps.darovo).body,
            error_body("invalid_bot", "Give the bot a name."));
  // The check that passed carried the name "Other" for this id; the stored name shows it did not
  // overwrite the bot.
  EXPECT_EQ(darovo::plan_of(*engine.state().darovo, "taken")->name, "Bot taken");
  EXPECT_EQ(darovo::list_bot_views(*engine.state().darovo).size(), 1u);
  EXPECT_TRUE(drain_events(events).empty());
}

TEST_F(DarovoPlanRoutes, BodyLimitAndContentType) {
  std::string plan = R"({"id":"big","name":"b",)" + kStep + "}";
  // Spaces after a JSON value are allowed, so the padding brings the body to exactly 1,048,576
  // bytes without changing the plan. One more space makes 1,048,577, which is over the limit.
  std::string full = plan + std::string(1'048'576 - plan.size(), ' ');
  EXPECT_EQ(check(full, apps.other).status, 200);
  // This save really stores the bot "big"; the refusals below are sent to the same id.
  EXPECT_EQ(put("big", full, apps.hub).status, 200);
  const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";
  // The 413 comes for the app that may only check as well as for the hub, so on the save route the
  // size is judged before the caller.
  for (const std::string& secret : {apps.other, apps.hub}) {
    HttpReply over = check(full + " ", secret);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, kTooLarge);
    EXPECT_EQ(put("big", full + " ", secret).status, 413);
  }

  // Refused by the body reader whoever calls, before the caller rule.
  for (const std::string& secret : {apps.other, apps.darovo}) {
    for (const char* target : {"/engine/v1/darovo/validate", "/engine/v1/darovo/bots/big"}) {
      SCOPED_TRACE(target);
      std::string method = std::string(target).ends_with("validate") ? "POST" : "PUT";
      // The plan is a valid one, so the missing content type is all there is to refuse. The
      // request is built by hand because darovo_call gets past this check, as the next call shows.
      HttpReply untyped = engine.call({method, target, secret, {}, plan, {}});
      EXPECT_EQ(untyped.status, 415);
      EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
      // The body breaks off after a comma, so it fails as JSON before the plan reader sees it.
      HttpReply broken = darovo_call(engine, method, target, secret, R"({"id":"big",)");
      EXPECT_EQ(broken.status, 400);
      EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON: ")) << broken.body;
      // The body reader answers in plain text, unlike the JSON error of a refused plan; a client
      // has to handle both forms.
      EXPECT_EQ(broken.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(DarovoPlanRoutes, SaveGivesVersionAndTimeAndKeepsLaunched) {
  api::AppState& state = engine.state();
  auto events = runtime::subscribe(state.events);
  // A lower bound taken before the request, as the exact save time cannot be foreseen.
  const std::uint64_t before = clock::unix_ms();
  HttpReply created = put("fresh", R"({"id":"fresh","name":"Fresh",)" + kStep + "}", apps.darovo);
  EXPECT_EQ(created.status, 200);
  // The view is a pair: the plan comes first, the bot's status second.
  auto view = darovo::bot_view(*state.darovo, "fresh");
  ASSERT_TRUE(view);
  // The stored time is spliced into the expected reply twice, so the plan and the status must
  // carry the same updatedAt.
  std::string at = std::to_string(view->first.updated_at);
  EXPECT_GE(view->first.updated_at, before);
  // A plan with nothing but id, name and steps shows the defaults: 96 flights a day, 300 seconds,
  // 20000 tokens, missed flights skipped, empty lists, version 1 and a grounded bot.
  EXPECT_EQ(created.body,
            R"({"plan":{"description":"","id":"fresh","limits":{"flightsPerDay":96,"timeoutSec":300,)"
            R"("tokensPerFlight":20000},"missedFlights":"skip","name":"Fresh","permissions":{"hosts":[],)"
            R"("mcpTools":[],"telegram":[]},"steps":[{"id":"s1","text":"hi","type":"notify"}],"triggers":[],)"
            R"("updatedAt":)" +
                at +
                R"(,"version":1},"status":{"description":"","id":"fresh","launched":false,"missingSecrets":[],)"
                R"("name":"Fresh","state":"grounded","updatedAt":)" +
                at + R"(,"version":1}})");
  // The comparison is with the whole list, so a second event for the same save would fail too. The
  // counts already include the new bot.
  EXPECT_EQ(
      drain_events(events),
      (std::vector<std::string>{
          R"(darovo.bots.changed {"counts":{"bots":1,"flying":0,"groundedByZeph":0,"launched":0,"needsYou":0},"id":"fresh"})"}));

  // The body's version and time are not kept.
  add_bot(state, "three");
  // Adding the same id again saves a further version, so three calls leave the bot at version 3.
  add_bot(state, "three");
  add_bot(state, "three");
  ASSERT_TRUE(darovo::launch_bot(*state.darovo, "three"));
  const std::uint64_t later = clock::unix_ms();
  HttpReply saved =
      put("three", R"({"id":"three","name":"Third","version":7,"updatedAt":1000,)" + kStep + "}", apps.hub);
  EXPECT_EQ(saved.status, 200);
  nlohmann::json reply = json_of(saved.body);
  // The next version is the stored one plus one, 3 + 1 = 4; the 7 in the body plays no part.
  EXPECT_EQ(reply["plan"]["version"], 4);
  EXPECT_GE(reply["plan"]["updatedAt"].get<std::uint64_t>(), later);
  EXPECT_EQ(reply["status"]["version"], 4);
  // Saving a new version does not ground a launched bot: it stays launched, in the reply and in
  // the store.
  EXPECT_EQ(reply["status"]["launched"], true);
  EXPECT_EQ(reply["status"]["state"], "ready");
  EXPECT_TRUE(darovo::bot_view(*state.darovo, "three")->second.launched);
  EXPECT_EQ(darovo::read_plan_version(*state.darovo, "three", 4)->name, "Third");
}

TEST_F(DarovoPlanRoutes, SaveRefusalsChangeNothing) {
  api::AppState& state = engine.state();
  // The bot stands at version 1 before the refusals, so any save that slipped through would show
  // as version 2.
  add_bot(state, "b");
  auto events = runtime::subscribe(state.events);
  // The id is the address and the body has its own, so the two can differ. In the "Bad" case they
  // agree, which lets the plan get as far as the rule on id characters.
  const struct {
    std::string id, body, reply;
  } cases[] = {
      {"b", R"({"id":"a","name":"A",)" + kStep + "}",
       error_body("invalid_bot", "The bot id does not match the address.")},
      // Compared exactly, not as the store would read it.
      {"b%20", R"({"id":"b","name":"B",)" + kStep + "}",
       error_body("invalid_bot", "The bot id does not match the address.")},
      {"Bad", R"({"id":"Bad","name":"B",)" + kStep + "}",
       error_body("invalid_bot", "The bot id may only use lowercase letters, digits, - and _ (at most 64).")},
      {"b", R"({"id":"b","name":"",)" + kStep + "}", error_body("invalid_bot", "Give the bot a name.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body);
    HttpReply refused = put(c.id, c.body, apps.hub);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, c.reply);
  }
  EXPECT_EQ(darovo::plan_of(*state.darovo, "b")->version, 1u);
  EXPECT_TRUE(drain_events(events).empty());

  // 199 bots plus "b" from above make exactly 200, the most the store takes.
  for (int i = 0; i < 199; ++i) add_bot(state, "bot-" + std::to_string(i));
  EXPECT_EQ(put("one-more", R"({"id":"one-more","name":"B",)" + kStep + "}", apps.hub).body,
            error_body("invalid_bot", "The Darovo holds at most 200 bots."));
  // Saving an id that exists adds no bot, so it still works when the store is full.
  EXPECT_EQ(put("b", R"({"id":"b","name":"B",)" + kStep + "}", apps.hub).status, 200);
}

}  // namespace
}  // namespace tessivar::darovo_api::plan_route_tests
