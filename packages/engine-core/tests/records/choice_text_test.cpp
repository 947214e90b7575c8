/*
 * Tests how a prefixed model choice is parsed into one of three types and formatted back, and how
 * an effort word is normalised. Both parsers run through tables of inputs: a refused choice gives
 * just an empty optional, while a refused effort gives a message that is compared in full.
 */
#include "records/model_choice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessivar::records {
namespace {

struct ChoiceCase {
  std::string text;
  std::optional<Choice> want;
};

TEST(ChoiceText, ParsesByThePrefixRules) {
  // Pairs at and one past each length limit, counted without the prefix: 64 for custom, 200 for
  // local and 120 for tessivar.
  const std::string b64(64, 'c'), b65(65, 'c'), b200(200, 'm'), b201(201, 'm'), h120(120, 'h'), h121(121, 'h');
  const ChoiceCase cases[] = {
      {" local: qwen3.5:4b \t", ChoiceLocal{"qwen3.5:4b"}},
      {"local:", std::nullopt},
      {"local:   ", std::nullopt},
      {"LOCAL:x", std::nullopt},
      {"loca", std::nullopt},
      {"a:bcd", std::nullopt},
      {"\u3000local:m\u00a0", ChoiceLocal{"m"}},  // Unicode white space trims too
      {"custom:" + b64, ChoiceCustom{b64}},
      {"custom:" + b65, std::nullopt},
      {"custom: ", std::nullopt},
      {"local:" + b200, ChoiceLocal{b200}},
      {"local:" + b201, std::nullopt},
      {"tessivar:claude-haiku-5-5", ChoiceTessivar{"claude-haiku-5-5"}},
      {"tessivar:A.b_c-9", ChoiceTessivar{"A.b_c-9"}},
      {"tessivar:a/b", std::nullopt},
      {"tessivar: a b", std::nullopt},
      {"tessivar:" + h120, ChoiceTessivar{h120}},
      {"tessivar:" + h121, std::nullopt},
      {"tessivar:é", std::nullopt},
      {"hosted:abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_choice(c.text), c.want) << c.text;
}

TEST(ChoiceText, FormatsWithThePrefixUnchanged) {
  EXPECT_EQ(format_choice(ChoiceLocal{"qwen3.5:4b"}), "local:qwen3.5:4b");
  EXPECT_EQ(format_choice(ChoiceCustom{"ab12"}), "custom:ab12");
  EXPECT_EQ(format_choice(ChoiceTessivar{"x"}), "tessivar:x");
  // The name has a colon of its own, so parsing must split at the prefix and leave later colons
  // alone.
  EXPECT_EQ(parse_choice(format_choice(ChoiceLocal{"a:b"})), Choice(ChoiceLocal{"a:b"}));
}

TEST(Effort, TakesTheWordsTrimmedAndNamesAnythingElse) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> word;
    // Empty marks an input that must be accepted. Otherwise the message quotes the word after
    // trimming, so ` High ` is named as `High`.
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"default", std::nullopt, ""},
      {" high ", "high", ""},
      {"xhigh", "xhigh", ""},
      {"off", "off", ""},
      {"max", "max", ""},
      {" High ", std::nullopt, "Unknown effort: High. Use off, low, medium, high, xhigh or max."},
      {"Default", std::nullopt, "Unknown effort: Default. Use off, low, medium, high, xhigh or max."},
  };
  for (const auto& c : cases) {
    // Absent input is passed on as absent, since dereferencing the empty optional to make a view
    // would be undefined.
    auto got = parse_effort(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << *c.in;
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.in.value_or("<none>");
    EXPECT_EQ(*got, c.word);
  }
}

}  // namespace
}  // namespace tessivar::records
