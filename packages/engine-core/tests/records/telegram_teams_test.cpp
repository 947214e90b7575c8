/*
 * Pins the JSON forms of Telegram chats and of team records: which inputs read, which errors they
 * give, and what is written. Records are read from objects or arrays and compared with values
 * built in code, then written either directly, in declared key order, or through the value
 * functions, which sort their keys. The team part also covers the helpers that append members to a
 * half-built object.
 */
#include "records/teams.hpp"
#include "records/telegram.hpp"

#include "golden.hpp"

#include <vector>

namespace tessivar::records {
namespace {

using namespace testing;

// A state reads as a word or as an object with a null value, and is written as the word. In the
// array form the null for firstText is needed to hold the place before seenAt.
TEST(TelegramChat, ReadsBothFormsAndWritesTheWord) {
  TelegramChat group{-1001234567890, "ops", "Ops room", "supergroup", ChatState::Ignored, std::nullopt, 7};
  EXPECT_EQ(
      read_ok<TelegramChat>(
          R"({"seenAt":7,"state":{"ignored":null},"kind":"supergroup","title":"Ops room","alias":"ops","id":-1001234567890,"firstText":null})"),
      group);
  EXPECT_EQ(read_ok<TelegramChat>(R"([-1001234567890,"ops","Ops room","supergroup","ignored",null,7])"), group);
  EXPECT_EQ(
      read_ok<TelegramChat>(R"({"id":1,"alias":"","title":"t","kind":"private","state":"allowed","seenAt":2})").alias,
      "");
  EXPECT_EQ(
      json::write_pretty(group),
      "{\n  \"id\": -1001234567890,\n  \"alias\": \"ops\",\n  \"title\": \"Ops room\",\n  \"kind\": \"supergroup\",\n"
      "  \"state\": \"ignored\",\n  \"seenAt\": 7\n}");
  TelegramChat with_text = group;
  with_text.first_text = "hi\n";
  EXPECT_EQ(
      json::write_compact(chat_value(with_text)),
      R"({"alias":"ops","firstText":"hi\n","id":-1001234567890,"kind":"supergroup","seenAt":7,"state":"ignored","title":"Ops room"})");
  // An absent firstText is left out rather than written as null, so six of the seven fields
  // remain.
  EXPECT_EQ(chat_value(group).size(), 6u);

  // 9223372036854775808 is 2^63, one above the i64 maximum. The third case has five elements yet
  // reports length 6: the absent firstText takes its default, and seenAt, with six places before
  // it, is the one that fails.
  expect_errors<TelegramChat>({
      {R"({"id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {R"({"id":1,"title":"t","kind":"k","state":"pending","seenAt":1})", "missing field `alias` at line 1 column 60"},
      {R"([1,"a","t","k","pending"])",
       "invalid length 6, expected struct TelegramChat with 7 elements at line 1 column 25"},
      {R"({"id":1,"alias":"a","title":"t","kind":"k","state":null})", "expected value at line 1 column 52"},
      {R"({"id":1,"alias":"a","title":"t","kind":"k","state":"allowed","seenAt":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 72"},
  });
  expect_errors<ChatState>(
      {{R"("Allowed")",
        "unknown variant `Allowed`, expected one of `pending`, `allowed`, `ignored` at line 1 column 9"}});
  expect_errors<std::vector<TelegramChat>>({{"null", "invalid type: null, expected a sequence at line 1 column 4"}});
}

// No link gives a plain null. With a link, error appears only when it is set, so its absence means
// that there is none.
TEST(TelegramChat, LinkValueIsNullWhenUnlinked) {
  EXPECT_EQ(json::write_compact(telegram_state_value(std::nullopt)), "null");
  TelegramLinkView link{"zbot", "Z", 5, -3, {}, std::nullopt};
  EXPECT_EQ(json::write_compact(telegram_state_value(link)),
            R"({"chats":[],"connectedAt":5,"name":"Z","offset":-3,"username":"zbot"})");
  link.error = "Unauthorized";
  EXPECT_EQ(json::write_compact(telegram_state_value(link)),
            R"({"chats":[],"connectedAt":5,"error":"Unauthorized","name":"Z","offset":-3,"username":"zbot"})");
}

// The tool is listed twice on purpose: allowedTools is a list that keeps order and duplicates, and
// a change to a set would fail the comparisons below.
const Member kMember{"i1",      "coder", "Coder",  "Write code.", {"read_file", "read_file"},
                     "#eab308", "Code",  "Worker", false,         std::nullopt};

// An enableSmallTalk of null equals leaving it out, and the unknown key "future" is dropped. The
// eight-element array stops before isModified and enableSmallTalk, which gives the same member.
TEST(TeamRecords, DefaultsOptionalsAndArrayForms) {
  EXPECT_EQ(read_ok<Member>(
                R"({"instanceId":"i1","blueprintId":"coder","name":"Coder","systemPrompt":"Write code.",)"
                R"("allowedTools":["read_file","read_file"],"color":"#eab308","icon":"Code","agentClass":"Worker",)"
                R"("enableSmallTalk":null,"future":{"x":[1]}})"),
            kMember);
  EXPECT_EQ(
      read_ok<Member>(R"(["i1","coder","Coder","Write code.",["read_file","read_file"],"#eab308","Code","Worker"])"),
      kMember);
  Blueprint b = read_ok<Blueprint>(R"(["b","B","p",[],"#000000","Crown","Supervisor"])");
  EXPECT_EQ(b.enable_small_talk, std::nullopt);
  EXPECT_EQ(read_ok<Team>(R"(["t","T",[]])"), (Team{"t", "T", {}, 0}));

  // isModified may be absent but not null, unlike enableSmallTalk, because it is a plain boolean
  // with a default.
  expect_errors<Member>({
      {R"({"instanceId":"i","blueprintId":"b","name":"n","systemPrompt":"s","allowedTools":[],"color":"c","icon":"i","agentClass":"a","isModified":null})",
       "invalid type: null, expected a boolean at line 1 column 141"},
      {R"(["i","b","n","s",[],"c","i"])",
       "invalid length 7, expected struct Member with 10 elements at line 1 column 28"},
  });
  // The first case lacks both name and color; the error names the one declared first.
  expect_errors<Blueprint>({
      {R"({"id":"b","systemPrompt":"s","allowedTools":[],"icon":"i","agentClass":"a"})",
       "missing field `name` at line 1 column 75"},
      {R"({"id":"b","name":"n","systemPrompt":"s","allowedTools":[],"color":"c","icon":"i"})",
       "missing field `agentClass` at line 1 column 81"},
      {R"(["b","B","p",[],"#000000","Crown"])",
       "invalid length 6, expected struct Blueprint with 8 elements at line 1 column 34"},
  });
  // The same rule holds for updatedAt: leaving it out gives 0, while null or a negative number is
  // an error.
  expect_errors<Team>({
      {R"({"id":"t","name":"T","members":[],"updatedAt":null})",
       "invalid type: null, expected u64 at line 1 column 50"},
      {R"({"id":"t","name":"T","members":[],"updatedAt":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 48"},
      {R"({"id":"t","name":"T","members":[7]})",
       "invalid type: integer `7`, expected struct Member at line 1 column 33"},
  });
  expect_errors<std::vector<Blueprint>>(
      {{R"("x")", "invalid type: string \"x\", expected a sequence at line 1 column 3"}});
}

// Sets drop repeats and write in sorted order. In a map the later of two equal keys wins, so
// "quodex" ends at "t3".
TEST(TeamRecords, SetsMapsAndTheCompactEntries) {
  EXPECT_EQ(read_ok<StringSet>(R"(["b","a","b"])"), (StringSet{"a", "b"}));
  EXPECT_EQ(json::write_pretty(StringSet{"b", "a"}), "[\n  \"a\",\n  \"b\"\n]");
  expect_errors<StringSet>({
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
  });
  EXPECT_EQ(read_ok<Assignments>(R"({"quodex":"t1","darovo":"t2","quodex":"t3"})"),
            (Assignments{{"darovo", "t2"}, {"quodex", "t3"}}));
  expect_errors<Assignments>({{"[]", "invalid type: sequence, expected a map at line 1 column 0"}});

  // put_members adds its own leading comma, so the object must already hold a field; the caller
  // writes both braces. The member's isModified is written even when false, but an unset
  // enableSmallTalk is not.
  std::string out = R"({"id":"t")";
  put_members(out, {kMember});
  out += '}';
  EXPECT_EQ(
      out,
      R"({"id":"t","members":[{"instanceId":"i1","blueprintId":"coder","name":"Coder","systemPrompt":"Write code.",)"
      R"("allowedTools":["read_file","read_file"],"color":"#eab308","icon":"Code","agentClass":"Worker","isModified":false}]})");
  // Passing true marks members as the first field and drops that comma. put_small_talk then adds
  // one, so it has to come after another field.
  std::string empty = "{";
  put_members(empty, {}, true);
  put_small_talk(empty, true);
  empty += '}';
  EXPECT_EQ(empty, R"({"members":[],"enableSmallTalk":true})");

  // updatedAt is written even at its default of 0.
  Team team{"t", "T", {}, 0};
  EXPECT_EQ(json::write_pretty(team),
            "{\n  \"id\": \"t\",\n  \"name\": \"T\",\n  \"members\": [],\n  \"updatedAt\": 0\n}");
  // Covers a set enableSmallTalk, which kMember leaves unset, by writing the member and reading it
  // back.
  Member talker = kMember;
  talker.enable_small_talk = true;
  EXPECT_EQ(read_ok<Member>(json::write_compact(talker)), talker);
}

}  // namespace
}  // namespace tessivar::records
