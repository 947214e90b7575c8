/*
 * Pins the exact JSON text and error wording of the flight records, in both the object form and
 * the array form. A literal is read and compared with a record built in place, then written again
 * and compared as text. Error rows carry the whole message with its position, so a change to
 * wording, field order or column counting shows up here. The tests share no state and can run in
 * any order.
 */
#include "records/flight.hpp"

#include "golden.hpp"

#include <optional>
#include <vector>

namespace tessivar::records {
namespace {

using namespace testing;

// The array form follows the declared field order and may stop early: two elements are enough,
// because the six fields after status have defaults. On writing, absent and null fields vanish,
// but tokens is written even when both counts are zero.
TEST(StepRecord, DefaultsAndWhatIsLeftOut) {
  StepRecord bare = read_ok<StepRecord>(R"({"stepId":"a","status":"done"})");
  EXPECT_EQ(bare, (StepRecord{"a", "done", std::nullopt, std::nullopt, nullptr, nullptr, std::nullopt, Tokens{}}));
  EXPECT_EQ(json::write_compact(bare), R"({"stepId":"a","status":"done","tokens":{"input":0,"output":0}})");
  EXPECT_EQ(read_ok<StepRecord>(R"({"stepId":"a","status":"done","input":null,"error":null,"endedAt":null})"), bare);
  EXPECT_EQ(read_ok<StepRecord>(R"(["a","done"])"), bare);

  // Only null counts as nothing for input and output. An empty object and false are real values,
  // so both must come back in the written text.
  StepRecord full = read_ok<StepRecord>(R"(["a","done",1,2,{},false,"e",[3,4]])");
  EXPECT_EQ(full, (StepRecord{"a", "done", 1, 2, nlohmann::json::object(), false, "e", Tokens{3, 4}}));
  EXPECT_EQ(
      json::write_pretty(full),
      "{\n  \"stepId\": \"a\",\n  \"status\": \"done\",\n  \"startedAt\": 1,\n  \"endedAt\": 2,\n  \"input\": {},\n"
      "  \"output\": false,\n  \"error\": \"e\",\n  \"tokens\": {\n    \"input\": 3,\n    \"output\": 4\n  }\n}");

  // A wrong value is reported at its last character: -1 fills columns 43 and 44, so the error says
  // 44. A repeated key is refused at its closing quote, before its value is read, and a missing
  // field only at the closing brace. A ninth array element is reported at its own first character,
  // not at the comma before it.
  expect_errors<StepRecord>({
      {R"({"stepId":"a","status":"done","tokens":null})",
       "invalid type: null, expected struct Tokens at line 1 column 43"},
      {R"({"stepId":"a","status":"done","startedAt":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 44"},
      {R"({"stepId":"a","status":"done","startedAt":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 45"},
      {R"(["a"])", "invalid length 1, expected struct StepRecord with 8 elements at line 1 column 5"},
      {R"({"stepId":"a","stepId":"a"})", "duplicate field `stepId` at line 1 column 22"},
      {R"({"input":1})", "missing field `stepId` at line 1 column 11"},
      {R"({"status":"x"})", "missing field `stepId` at line 1 column 14"},
      {R"(["a","done",null,null,null,null,null,[0,0],1])", "trailing characters at line 1 column 44"},
  });
  expect_errors<std::vector<StepRecord>>({
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"(["s"])", "invalid type: string \"s\", expected struct StepRecord at line 1 column 4"},
  });
}

TEST(FlightWords, StatusAndModeAreStringEnums) {
  // An enum also reads from an object whose single key is the variant name and whose value is
  // null.
  EXPECT_EQ(read_ok<FlightStatus>(R"({"landed":null})"), FlightStatus::Landed);
  EXPECT_EQ(read_ok<FlightStatus>(R"("needs_you")"), FlightStatus::NeedsYou);
  EXPECT_EQ(json::write_compact(FlightStatus::NeedsYou), R"("needs_you")");
  EXPECT_EQ(json::write_compact(flight_status_value(FlightStatus::Grounded)), R"("grounded")");
  EXPECT_EQ(json::write_compact(flight_mode_value(FlightMode::Test)), R"("test")");
  expect_errors<FlightStatus>({
      {R"("Landed")",
       "unknown variant `Landed`, expected one of `queued`, `flying`, `needs_you`, `landed`, `failed`, `grounded` at "
       "line 1 column 8"},
      {"null", "expected value at line 1 column 1"},
  });
  // The name is matched byte for byte, so one trailing space makes it unknown. With two variants
  // the message joins them by "or"; with more it says "one of".
  expect_errors<FlightMode>({{R"("live ")", "unknown variant `live `, expected `live` or `test` at line 1 column 7"}});
}

TEST(FlightTrigger, NullDataAndAbsentByAreLeftOut) {
  FlightTrigger t = read_ok<FlightTrigger>(R"({"type":"manual","data":null,"by":null})");
  EXPECT_EQ(t, (FlightTrigger{"manual", nullptr, std::nullopt}));
  EXPECT_EQ(json::write_compact(t), R"({"type":"manual"})");
  EXPECT_EQ(json::write_compact(flight_trigger_value(t)), R"({"type":"manual"})");
  FlightTrigger folder{"folder", {{"file", "/a.txt"}}, "hub"};
  EXPECT_EQ(json::write_compact(folder), R"({"type":"folder","data":{"file":"/a.txt"},"by":"hub"})");
  // The record writer keeps the declared order, but this value is an nlohmann::json object, which
  // sorts its keys, so by moves to the front.
  EXPECT_EQ(json::write_compact(flight_trigger_value(folder)),
            R"({"by":"hub","data":{"file":"/a.txt"},"type":"folder"})");
  EXPECT_EQ(read_ok<FlightTrigger>(R"(["test"])"), (FlightTrigger{"test", nullptr, std::nullopt}));
  expect_errors<FlightTrigger>({
      {"[]", "invalid length 0, expected struct FlightTrigger with 3 elements at line 1 column 2"},
      {R"(["manual",null,null,1])", "trailing characters at line 1 column 21"},
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
  });
}

TEST(FlightPieces, TokensErrorsAndGrounding) {
  EXPECT_EQ(read_ok<Tokens>("[1,2]"), (Tokens{1, 2}));
  expect_errors<Tokens>({
      {"null", "invalid type: null, expected struct Tokens at line 1 column 4"},
      {"[1]", "invalid length 1, expected struct Tokens with 2 elements at line 1 column 3"},
      {R"({"output":1})", "missing field `input` at line 1 column 12"},
  });
  // null is accepted here only because the target is optional; read as a plain record, as with
  // Tokens above, it is a type error.
  EXPECT_EQ(read_ok<std::optional<FlightError>>("null"), std::nullopt);
  EXPECT_EQ(read_ok<std::optional<FlightError>>(R"(["timeout","Took too long."])"),
            (FlightError{"timeout", "Took too long."}));
  expect_errors<FlightError>({
      {R"({"code":"x"})", "missing field `message` at line 1 column 12"},
      {"[]", "invalid length 0, expected struct FlightError with 2 elements at line 1 column 2"},
  });
  // Object keys may come in any order, yet the writer below puts reason before at.
  EXPECT_EQ(read_ok<std::optional<GroundedByZeph>>(R"({"at":5,"reason":"r"})"), (GroundedByZeph{"r", 5}));
  expect_errors<GroundedByZeph>({
      {R"({"reason":"r"})", "missing field `at` at line 1 column 14"},
      {R"(["r"])", "invalid length 1, expected struct GroundedByZeph with 2 elements at line 1 column 5"},
  });
  EXPECT_EQ(json::write_pretty(GroundedByZeph{"three failures", 9}),
            "{\n  \"reason\": \"three failures\",\n  \"at\": 9\n}");
}

}  // namespace
}  // namespace tessivar::records
