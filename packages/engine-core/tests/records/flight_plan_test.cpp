/*
 * Fixes the JSON forms of a flight plan and of its triggers and steps, as read from file text and
 * from parsed request bodies. Both readers accept the same shapes but differ in their refusals:
 * the text reader goes in the order written and reports a place, while the value reader meets the
 * keys sorted, has no place to give and cannot see repeated keys. Files are written in declared
 * order and values in sorted order, and a plan written as a file must read back equal.
 */
#include "records/flight_plan.hpp"

#include "golden.hpp"

namespace tessivar::records {
namespace {

using namespace testing;

TEST(FlightPlan, OnlyIdAndNameRequiredInBothReadings) {
  FlightPlan want;
  want.id = "a";
  want.name = "b";
  // Key order is free, and the unknown `extra` is skipped however deeply it nests. Comparing with
  // `want` also proves that the other eight fields took their defaults.
  EXPECT_EQ(read_ok<FlightPlan>(R"({"name":"b","id":"a","extra":{"deep":[[[]]]}})"), want);
  EXPECT_EQ(value_ok<FlightPlan>(R"({"id":"a","name":"b"})"), want);
  EXPECT_EQ(read_ok<FlightPlan>(R"(["a","b"])"), want);
  EXPECT_EQ(value_ok<FlightPlan>(R"(["a","b"])"), want);

  // Defaults apply inside the nested records too: giving only `tokensPerFlight` leaves 96 flights
  // a day and 300 seconds. In array form the values fill from the front, so `[1,2]` changes the
  // first two limits and `[]` none.
  FlightPlan limited = read_ok<FlightPlan>(R"({"id":"a","name":"b","limits":{"tokensPerFlight":5000}})");
  EXPECT_EQ(limited.limits, (Limits{96, 5000, 300}));
  EXPECT_EQ(read_ok<FlightPlan>(R"({"id":"a","name":"b","limits":[]})").limits, Limits{});
  EXPECT_EQ(read_ok<FlightPlan>(R"({"id":"a","name":"b","limits":[1,2]})").limits, (Limits{1, 2, 300}));
  EXPECT_EQ(read_ok<FlightPlan>(R"({"id":"a","name":"b","permissions":[["h"]]})").permissions,
            (Permissions{{"h"}, {}, {}}));
  EXPECT_EQ(read_ok<FlightPlan>(R"({"id":"a","name":"b","version":4294967295})").version, 4294967295u);
  EXPECT_EQ(read_ok<FlightPlan>(R"({"id":"a","name":"b","missedFlights":{"fly_once":null}})").missed_flights,
            MissedFlights::FlyOnce);
  EXPECT_EQ(value_ok<FlightPlan>(R"({"id":"a","name":"b","missedFlights":{"fly_once":null}})").missed_flights,
            MissedFlights::FlyOnce);
  // A parsed body keeps the later of two equal keys; a file refuses them.
  EXPECT_EQ(value_ok<FlightPlan>(R"({"id":"a","name":"b","name":"c"})").name, "c");
}

TEST(FlightPlan, FileRefusalsCarryThePlace) {
  // Faults come in the order of the text: `name` stands before `id`, so its 7 is reported and the
  // wrong `id` is never reached. For a wrong scalar the column is its last character, as with null
  // for `limits` at 34, but null for `missedFlights` is refused at its first letter, column 38,
  // with another message. Columns inside steps and triggers still count from the start of the
  // whole text.
  expect_errors<FlightPlan>({
      {R"({"name":7,"id":5})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"id":"a"})", "missing field `name` at line 1 column 10"},
      {R"(["a"])", "invalid length 1, expected struct FlightPlan with 10 elements at line 1 column 5"},
      {R"({"id":"a","name":"b","name":"c"})", "duplicate field `name` at line 1 column 27"},
      {R"({"id":"a","name":"b","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"id":"a","name":"b","version":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 34"},
      {R"({"id":"a","name":"b","limits":null})", "invalid type: null, expected struct Limits at line 1 column 34"},
      {R"({"id":"a","name":"b","missedFlights":"Skip"})",
       "unknown variant `Skip`, expected `skip` or `fly_once` at line 1 column 43"},
      {R"({"id":"a","name":"b","missedFlights":null})", "expected value at line 1 column 38"},
      {R"({"id":"a","name":"b","steps":[[]]})", "invalid type: sequence, expected struct Step at line 1 column 30"},
      {R"({"id":"a","name":"b","steps":[{"type":"x"}]})", "missing field `id` at line 1 column 42"},
      {R"({"id":"a","name":"b","steps":[{"id":"s"}]})", "missing field `type` at line 1 column 40"},
      {R"({"id":"a","name":"b","permissions":{"hosts":[1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 46"},
      {R"({"id":"a","name":"b","triggers":[{"type":"telegram"}]})", "missing field `chat` at line 1 column 53"},
      {R"("plan")", "invalid type: string \"plan\", expected struct FlightPlan at line 1 column 6"},
  });
}

TEST(FlightPlan, BodyRefusalsFollowTheSortedKeys) {
  // The first body has the same two faults as the first file text above, but here `id` sorts
  // before `name`, so the 5 is reported. The enum as an object needs exactly one key, and that
  // key's value must be null: `{}` and `{"fly_once":1}` fail for these two reasons.
  expect_value_errors<FlightPlan>({
      {R"({"name":7,"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","name":"b","missedFlights":null})", "invalid type: null, expected string or map"},
      {R"({"id":"a","name":"b","missedFlights":{}})", "invalid value: map, expected map with a single key"},
      {R"({"id":"a","name":"b","missedFlights":{"fly_once":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":"a","name":"b","missedFlights":"Skip"})", "unknown variant `Skip`, expected `skip` or `fly_once`"},
      {R"(["a","b","",2,[],[],[],[],"skip",0,1])", "invalid length 11, expected fewer elements in array"},
      {R"(["a"])", "invalid length 1, expected struct FlightPlan with 10 elements"},
      {"null", "invalid type: null, expected struct FlightPlan"},
      {"7", "invalid type: integer `7`, expected struct FlightPlan"},
  });
}

TEST(Trigger, TaggedByTypeWithTheTagAnywhere) {
  // `chat` comes before `type` here, so its value has to be held until the tag says which kind of
  // trigger it belongs to.
  EXPECT_EQ(read_ok<Trigger>(R"({"chat":"*","type":"telegram"})"), Trigger(TriggerTelegram{"*", std::nullopt}));
  EXPECT_EQ(read_ok<Trigger>(R"({"type":"telegram","chat":"c","command":null,"path":"x"})"),
            Trigger(TriggerTelegram{"c", std::nullopt}));
  EXPECT_EQ(read_ok<Trigger>(R"({"type":"schedule"})"), Trigger(TriggerSchedule{}));
  EXPECT_EQ(read_ok<Trigger>(R"({"type":"bot_event","from":"b2","event":"done"})"),
            Trigger(TriggerBotEvent{"done", "b2"}));
  // In array form the tag comes first and the fields follow in order; optional ones at the end may
  // be left off.
  EXPECT_EQ(read_ok<Trigger>(R"(["folder","/p"])"), Trigger(TriggerFolder{"/p", std::nullopt}));
  EXPECT_EQ(read_ok<Trigger>(R"(["schedule"])"), Trigger(TriggerSchedule{}));
  EXPECT_EQ(value_ok<Trigger>(R"({"pattern":"*.md","path":"/p","type":"folder"})"),
            Trigger(TriggerFolder{"/p", "*.md"}));

  struct Case {
    // The message is the bare wording without a position, so that one table can serve both
    // readers.
    std::string_view text, message;
  };
  const Case cases[] = {
      {R"({"type":"telegram"})", "missing field `chat`"},
      {R"({"type":"folder","pattern":"*"})", "missing field `path`"},
      {R"({"chat":"x"})", "missing field `type`"},
      {R"({"type":"cron"})", "unknown variant `cron`, expected one of `schedule`, `telegram`, `folder`, `bot_event`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"folder","type":"folder","path":"p"})", "duplicate field `type`"},
      {R"({"type":"folder","path":"p","path":"q"})", "duplicate field `path`"},
      {R"({"type":"schedule","every":5})", "invalid type: integer `5`, expected a string"},
      {R"(["telegram"])", "invalid length 0, expected struct variant Trigger::Telegram with 2 elements"},
      {R"(["telegram","*","/go","x"])", "invalid length 3, expected 2 elements in sequence"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Trigger"},
  };
  for (const auto& c : cases) {
    auto r = json::read<Trigger>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    // A parsed value holds each key once, so repeats show only in text.
    if (c.message.starts_with("duplicate")) continue;
    // The same text now goes through a parsed value and must be refused in the same words. This
    // works because each text in the table is well-formed JSON whose fault lies only in its shape.
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    auto rv = json::read_value<Trigger>(*v);
    ASSERT_FALSE(rv) << c.text;
    EXPECT_EQ(rv.error().text(), c.message) << c.text;
  }
  // Position of a fault found in the tag itself.
  EXPECT_EQ(
      read_error<Trigger>(R"({"type":"cron"})"),
      "unknown variant `cron`, expected one of `schedule`, `telegram`, `folder`, `bot_event` at line 1 column 14");
  // A missing tag is known only once the object ends, hence column 12, the closing brace.
  EXPECT_EQ(read_error<Trigger>(R"({"chat":"x"})"), "missing field `type` at line 1 column 12");
}

TEST(Step, KeepsEveryOtherKeyInKeyOrder) {
  // `a` appears twice and `id` and `type` have fields of their own, which leaves three kept keys:
  // `A`, `a` and `then`.
  Step s = read_ok<Step>(
      R"({"type":"ask","id":"s1","then":[{"id":"n","type":"x","Z":1}],"a":{"b":[1,2.5,"é"]},"A":null,"a":7})");
  EXPECT_EQ(s.id, "s1");
  EXPECT_EQ(s.type, "ask");
  ASSERT_EQ(s.other.size(), 3u);
  EXPECT_EQ(s.other.at("a"), nlohmann::json(7));  // the later of two equal kept keys wins
  // In the text form `id` and `type` lead and the kept keys follow sorted, with capitals before
  // small letters. In the value form below, `id` and `type` are sorted in among the rest.
  EXPECT_EQ(json::write_compact(s), R"({"id":"s1","type":"ask","A":null,"a":7,"then":[{"Z":1,"id":"n","type":"x"}]})");
  EXPECT_EQ(json::write_compact(json::to_value(s)),
            R"({"A":null,"a":7,"id":"s1","then":[{"Z":1,"id":"n","type":"x"}],"type":"ask"})");

  // A repeated `id` is refused, unlike a repeated kept key, where the later one wins. A step has
  // no array form, since its other keys could not be named there; that fault is reported at column
  // 0, before the bracket is read.
  expect_errors<Step>({
      {R"({"id":"s","type":"t","id":"u"})", "duplicate field `id` at line 1 column 25"},
      {R"(["s","t"])", "invalid type: sequence, expected struct Step at line 1 column 0"},
      {"null", "invalid type: null, expected struct Step at line 1 column 4"},
  });
  expect_value_errors<Step>({
      {R"(["s","t"])", "invalid type: sequence, expected struct Step"},
      {R"({"type":"t"})", "missing field `id`"},
  });
}

TEST(FlightPlan, FileFormInDeclarationOrderValueFormSorted) {
  FlightPlan p;
  p.id = "bot1";
  p.name = "Bot";
  p.version = 2;
  // Each trigger leaves an optional field empty. Such fields are left out of the written text, not
  // written as null, while empty lists and the empty description do appear.
  p.triggers = {TriggerTelegram{"ops", std::nullopt}, TriggerSchedule{std::nullopt, "0 9 * * 1"}};
  p.steps = {Step{"s1", "ask", {{"prompt", "hi"}}}};
  p.permissions.hosts = {"x.test"};
  p.missed_flights = MissedFlights::FlyOnce;
  p.updated_at = 1700000000000;
  EXPECT_EQ(
      json::write_pretty(p),
      "{\n"
      "  \"id\": \"bot1\",\n"
      "  \"name\": \"Bot\",\n"
      "  \"description\": \"\",\n"
      "  \"version\": 2,\n"
      "  \"triggers\": [\n"
      "    {\n      \"type\": \"telegram\",\n      \"chat\": \"ops\"\n    },\n"
      "    {\n      \"type\": \"schedule\",\n      \"cron\": \"0 9 * * 1\"\n    }\n"
      "  ],\n"
      "  \"steps\": [\n"
      "    {\n      \"id\": \"s1\",\n      \"type\": \"ask\",\n      \"prompt\": \"hi\"\n    }\n"
      "  ],\n"
      "  \"permissions\": {\n    \"hosts\": [\n      \"x.test\"\n    ],\n    \"telegram\": [],\n    \"mcpTools\": []\n "
      " },\n"
      "  \"limits\": {\n    \"flightsPerDay\": 96,\n    \"tokensPerFlight\": 20000,\n    \"timeoutSec\": 300\n  },\n"
      "  \"missedFlights\": \"fly_once\",\n"
      "  \"updatedAt\": 1700000000000\n"
      "}");
  // Closes the circle: the keys left out and the defaults written out must both lead back to an
  // equal plan.
  EXPECT_EQ(read_ok<FlightPlan>(json::write_pretty(p)), p);

  // With only the two required fields set, the expected text spells out the defaults: 96 flights a
  // day, 20000 tokens, 300 seconds and `skip`.
  FlightPlan bare;
  bare.id = "a";
  bare.name = "b";
  EXPECT_EQ(json::write_compact(json::to_value(bare)),
            R"({"description":"","id":"a","limits":{"flightsPerDay":96,"timeoutSec":300,"tokensPerFlight":20000},)"
            R"("missedFlights":"skip","name":"b","permissions":{"hosts":[],"mcpTools":[],"telegram":[]},"steps":[],)"
            R"("triggers":[],"updatedAt":0,"version":0})");
}

}  // namespace
}  // namespace tessivar::records
