/*
 * Pins the JSON forms of model choices, the settings built around them, and small enums and
 * layouts. Choice is the base: a kind tag selects one of three variants, and AppChoice and
 * ExpertSettings nest it, so a change to its reading or writing reaches their tests too. Text
 * written from a record keeps declared order, while text written from an nlohmann::json value has
 * sorted keys. Many cases run through both the text reader and the value reader, whose messages
 * differ.
 */
#include "records/model_choice.hpp"

#include "golden.hpp"

#include <map>

namespace tessivar::records {
namespace {

using namespace testing;

TEST(ChoiceRecord, ReadsEachVariantWithTheTagAnywhere) {
  EXPECT_EQ(read_ok<Choice>(R"({"kind":"local","model":"m"})"), Choice(ChoiceLocal{"m"}));
  // The model arrives before the tag that says whether it is wanted, so its value has to be kept
  // until kind is known. The id means nothing to a local choice and is skipped.
  EXPECT_EQ(read_ok<Choice>(R"({"model":"m","kind":"local","id":"x"})"), Choice(ChoiceLocal{"m"}));
  EXPECT_EQ(read_ok<Choice>(R"({"id":"e1","kind":"custom"})"), Choice(ChoiceCustom{"e1"}));
  // A key of another variant is skipped whatever its value, even a nested one that would be the
  // wrong type for model.
  EXPECT_EQ(read_ok<Choice>(R"({"kind":"tessivar","id":"h","model":{"deep":[1,{}]}})"), Choice(ChoiceTessivar{"h"}));
  // In the array form the tag must come first, followed by the fields of the variant.
  EXPECT_EQ(read_ok<Choice>(R"(["local","m"])"), Choice(ChoiceLocal{"m"}));
  EXPECT_EQ(value_ok<Choice>(R"({"model":"m","kind":"local"})"), Choice(ChoiceLocal{"m"}));
}

// Only the message without its position is compared, together with the error kind, so these rows
// do not depend on columns. The length in the array messages leaves out the tag: a lone tag counts
// as 0 elements and a tag with two more as 2.
TEST(ChoiceRecord, RefusalsNameTheTagTheVariantAndTheKey) {
  struct Case {
    std::string_view text, message;
  };
  const Case cases[] = {
      {R"({"kind":"local"})", "missing field `model`"},
      {R"({"kind":"custom","model":"m"})", "missing field `id`"},
      {R"({"model":"m"})", "missing field `kind`"},
      {R"({"kind":5,"model":"m"})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"hosted","id":"x"})", "unknown variant `hosted`, expected one of `local`, `custom`, `tessivar`"},
      {R"({"kind":"Local","model":"m"})", "unknown variant `Local`, expected one of `local`, `custom`, `tessivar`"},
      {R"({"kind":"local","kind":"local","model":"m"})", "duplicate field `kind`"},
      {R"({"kind":"local","model":"a","model":"b"})", "duplicate field `model`"},
      {R"({"kind":"local","model":5})", "invalid type: integer `5`, expected a string"},
      {R"("local:x")", "invalid type: string \"local:x\", expected internally tagged enum Choice"},
      {R"(null)", "invalid type: null, expected internally tagged enum Choice"},
      {R"(["local"])", "invalid length 0, expected struct variant Choice::Local with 1 element"},
      {R"(["local","m","x"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    auto r = json::read<Choice>(c.text);
    // Must stop the test when a row is accepted, because the next lines use the error, which a
    // successful result does not have.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().kind, json::Error::Kind::Data) << c.text;
  }
}

TEST(ChoiceRecord, WritesTheTagFirstAndSortsInValues) {
  EXPECT_EQ(json::write_compact(Choice(ChoiceLocal{"m"})), R"({"kind":"local","model":"m"})");
  EXPECT_EQ(json::write_compact(Choice(ChoiceTessivar{"h"})), R"({"kind":"tessivar","id":"h"})");
  nlohmann::json object = nlohmann::json::object();
  put_choice_entry(object, ChoiceCustom{"e"});
  EXPECT_EQ(json::write_compact(object), R"({"choice":{"id":"e","kind":"custom"}})");
  // The second call replaces the whole entry. Merging into the old one would leave the id of the
  // custom choice beside the new model.
  put_choice_entry(object, ChoiceLocal{"m"});
  EXPECT_EQ(json::write_compact(object), R"({"choice":{"kind":"local","model":"m"}})");
}

TEST(AppChoice, ObjectAndArrayForms) {
  AppChoice a = read_ok<AppChoice>(R"({"effort":null,"choice":{"kind":"local","model":"m"}})");
  EXPECT_EQ(a, (AppChoice{ChoiceLocal{"m"}, std::nullopt}));
  // One element is enough, since only effort has a default.
  EXPECT_EQ(read_ok<AppChoice>(R"([{"kind":"custom","id":"e"}])"), (AppChoice{ChoiceCustom{"e"}, std::nullopt}));
  EXPECT_EQ(read_ok<AppChoice>(R"([{"kind":"custom","id":"e"},"high"])"), (AppChoice{ChoiceCustom{"e"}, "high"}));
  // Any text is kept; the words are enforced where an effort is set.
  EXPECT_EQ(read_ok<AppChoice>(R"({"choice":["local","m"],"effort":"whatever"})").effort, "whatever");

  // The second choice is refused as soon as its key is read, at column 47, so its value 1, which
  // is no choice either, is never judged. A wrong type for effort is an error, though null and
  // absence both mean none.
  expect_errors<AppChoice>({
      {"{}", "missing field `choice` at line 1 column 2"},
      {R"({"effort":"x"})", "missing field `choice` at line 1 column 14"},
      {R"({"choice":{"kind":"local","model":"m"},"choice":1})", "duplicate field `choice` at line 1 column 47"},
      {R"({"choice":{"kind":"local","model":"m"},"effort":5})",
       "invalid type: integer `5`, expected a string at line 1 column 49"},
      {"[]", "invalid length 0, expected struct AppChoice with 2 elements at line 1 column 2"},
      {R"([{"kind":"local","model":"m"},null,1])", "trailing characters at line 1 column 36"},
      {"5", "invalid type: integer `5`, expected struct AppChoice at line 1 column 1"},
  });
}

TEST(AppChoice, WrittenWithoutAnAbsentEffort) {
  EXPECT_EQ(json::write_compact(AppChoice{ChoiceLocal{"m"}, std::nullopt}),
            R"({"choice":{"kind":"local","model":"m"}})");
  EXPECT_EQ(json::write_pretty(AppChoice{ChoiceCustom{"e"}, "low"}),
            "{\n  \"choice\": {\n    \"kind\": \"custom\",\n    \"id\": \"e\"\n  },\n  \"effort\": \"low\"\n}");
}

TEST(ModelSettings, RequiredDefaultedAndOptionalKeys) {
  // contextLength and thinking are required, both flags default to false and revertedFrom to
  // nothing. Unknown keys are skipped with their nested values.
  ModelSettings s = read_ok<ModelSettings>(R"({"thinking":true,"contextLength":8192,"x":[[{}]]})");
  EXPECT_EQ(s, (ModelSettings{8192, true, false, false, std::nullopt}));
  EXPECT_EQ(read_ok<ModelSettings>(R"({"contextLength":1,"thinking":false,"revertedFrom":null})").reverted_from,
            std::nullopt);
  EXPECT_EQ(read_ok<ModelSettings>("[4096,true]"), (ModelSettings{4096, true, false, false, std::nullopt}));
  EXPECT_EQ(read_ok<ModelSettings>("[4096,true,true,true,2048]"), (ModelSettings{4096, true, true, true, 2048}));
  // 4294967295 is 2^32 - 1, the largest u32. One more is refused below as a bad value.
  EXPECT_EQ(read_ok<ModelSettings>(R"({"contextLength":4294967295,"thinking":true})").context_length, 4294967295u);

  // A flag may be left out but not be null, unlike revertedFrom. After five elements, a sixth
  // gives trailing characters, while a comma followed directly by the bracket gives its own
  // message.
  expect_errors<ModelSettings>({
      {R"({"thinking":true})", "missing field `contextLength` at line 1 column 17"},
      {R"({"contextLength":8192})", "missing field `thinking` at line 1 column 22"},
      {R"({"contextLength":6.0,"thinking":true})",
       "invalid type: floating point `6.0`, expected u32 at line 1 column 20"},
      {R"({"contextLength":-1,"thinking":true})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"contextLength":4294967296,"thinking":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"contextLength":1,"thinking":true,"noDraft":null})",
       "invalid type: null, expected a boolean at line 1 column 49"},
      {"[8192]", "invalid length 1, expected struct ModelSettings with 5 elements at line 1 column 6"},
      {"[1,true,false,false,null,1]", "trailing characters at line 1 column 26"},
      {"[1,true,false,false,null,]", "trailing comma at line 1 column 26"},
  });
}

// The two flags are left out when false, as that is what reading restores. thinking is required on
// reading, so it must be written even when false.
TEST(ModelSettings, FlagsWrittenOnlyWhenSet) {
  EXPECT_EQ(json::write_compact(ModelSettings{8192, true, false, false, std::nullopt}),
            R"({"contextLength":8192,"thinking":true})");
  EXPECT_EQ(json::write_pretty(ModelSettings{8192, false, true, true, 4096}),
            "{\n  \"contextLength\": 8192,\n  \"thinking\": false,\n  \"noDraft\": true,\n  \"overLimit\": true,\n"
            "  \"revertedFrom\": 4096\n}");
}

TEST(ExpertSettings, EveryKeyDefaultsAlsoInTheArrayForm) {
  EXPECT_EQ(read_ok<ExpertSettings>("{}"), default_expert());
  EXPECT_EQ(read_ok<ExpertSettings>("[]"), default_expert());
  // Start from the defaults and change one field, so the comparison also shows that a lone key
  // leaves the other fields at their defaults.
  ExpertSettings only_enabled = default_expert();
  only_enabled.enabled = true;
  EXPECT_EQ(read_ok<ExpertSettings>(R"({"enabled":true})"), only_enabled);
  // An integer is accepted for an f64 field, while the same digits in quotes are refused below.
  EXPECT_EQ(read_ok<ExpertSettings>(R"({"maxCredits":10})").max_credits, 10.0);

  ExpertSettings full{true, ChoiceCustom{"e"}, std::nullopt, 3, 2.5, true};
  EXPECT_EQ(read_ok<ExpertSettings>(R"([true,{"kind":"custom","id":"e"},null,3,2.5,true])"), full);

  // A default applies only to what is absent: an explicit null for maxCalls, or in the place of
  // the choice, is an error. In the last row the array form of the choice is accepted inside the
  // outer array, and only the seventh element fails, at column 40.
  expect_errors<ExpertSettings>({
      {"null", "invalid type: null, expected struct ExpertSettings at line 1 column 4"},
      {R"({"maxCredits":"10"})", "invalid type: string \"10\", expected f64 at line 1 column 18"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 25"},
      {R"({"maxCalls":null})", "invalid type: null, expected u32 at line 1 column 16"},
      {"[true,null]", "invalid type: null, expected internally tagged enum Choice at line 1 column 10"},
      {R"([true,["tessivar","h"],null,3,2.5,true,1])", "trailing characters at line 1 column 40"},
  });
}

// The file form keeps declared order, from enabled to offered, and the reply value sorts at each
// level, which puts id before kind inside the choice. Both leave out an absent effort and write
// the whole number 10 as 10.0.
TEST(ExpertSettings, PrettyFileFormAndSortedReplyValue) {
  EXPECT_EQ(
      json::write_pretty(default_expert()),
      "{\n  \"enabled\": false,\n  \"choice\": {\n    \"kind\": \"tessivar\",\n    \"id\": \"claude-haiku-5-5\"\n  },\n"
      "  \"maxCalls\": 6,\n  \"maxCredits\": 10.0,\n  \"offered\": false\n}");
  EXPECT_EQ(
      json::write_compact(expert_value(default_expert())),
      R"({"choice":{"id":"claude-haiku-5-5","kind":"tessivar"},"enabled":false,"maxCalls":6,"maxCredits":10.0,"offered":false})");
  ExpertSettings e{true, ChoiceLocal{"m"}, "high", 1, 0.5, false};
  EXPECT_EQ(
      json::write_compact(expert_value(e)),
      R"({"choice":{"kind":"local","model":"m"},"effort":"high","enabled":true,"maxCalls":1,"maxCredits":0.5,"offered":false})");
}

// Byte order puts uppercase letters before lowercase ones: D is 0x44 and q is 0x71, so Darovo
// precedes quodex although it is given second. No apps give an empty object, not null.
TEST(AppDefaults, ValueListsAppsInByteOrder) {
  std::map<std::string, AppChoice> defaults = {
      {"quodex", {ChoiceTessivar{"h"}, "max"}},
      {"Darovo", {ChoiceLocal{"m"}, std::nullopt}},
  };
  EXPECT_EQ(
      json::write_compact(app_defaults_value(defaults)),
      R"({"Darovo":{"choice":{"kind":"local","model":"m"}},"quodex":{"choice":{"id":"h","kind":"tessivar"},"effort":"max"}})");
  EXPECT_EQ(json::write_compact(app_defaults_value({})), "{}");
}

TEST(ModelWords, SourceAndProtocolAreStringEnums) {
  EXPECT_EQ(read_ok<ModelSource>(R"("custom")"), ModelSource::Custom);
  EXPECT_EQ(read_ok<Protocol>(R"({"anthropic":null})"), Protocol::Anthropic);
  EXPECT_EQ(value_ok<Protocol>(R"({"openai":null})"), Protocol::OpenAi);
  // The text reader answers a number or null with the bare words "expected value", while the value
  // reader below names the type it found.
  expect_errors<ModelSource>({
      {R"("hosted")", "unknown variant `hosted`, expected `local` or `custom` at line 1 column 8"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
  });
  // The object form needs null as its value; a 1 there is refused even though the name is right.
  expect_errors<Protocol>({
      {R"("OpenAI")", "unknown variant `OpenAI`, expected `openai` or `anthropic` at line 1 column 8"},
      {R"({"openai":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
  });
  // The value reader needs exactly one key to pick the variant, so no keys and two keys fail
  // alike.
  expect_value_errors<Protocol>({
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"openai":null,"anthropic":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
  });
  EXPECT_EQ(json::write_compact(Protocol::Anthropic), R"("anthropic")");
}

// When several fields are missing, the first in declared order is named: an object with only
// swaCells complains about fullPerToken.
TEST(KvLayout, AllThreeRequiredInOrder) {
  EXPECT_EQ(read_ok<KvLayout>("[1,2,3]"), (KvLayout{1, 2, 3}));
  expect_errors<KvLayout>({
      {R"({"fullPerToken":1,"swaPerToken":2})", "missing field `swaCells` at line 1 column 34"},
      {R"({"swaCells":1})", "missing field `fullPerToken` at line 1 column 14"},
      {R"({"fullPerToken":18446744073709551616,"swaPerToken":2,"swaCells":3})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 36"},
      {"[1,2]", "invalid length 2, expected struct KvLayout with 3 elements at line 1 column 5"},
  });
  EXPECT_EQ(json::write_compact(KvLayout{1, 2, 3}), R"({"fullPerToken":1,"swaPerToken":2,"swaCells":3})");
}

}  // namespace
}  // namespace tessivar::records
