/*
 * Checks how usage figures are read from a provider's answer, how a streamed request body is made
 * to ask for them, and how prompt size and a refusal of that option are judged. The first two
 * tests walk tables of JSON text through json_of, and the last makes direct calls. The tests share
 * no state, so a row can be added or moved freely.
 */
#include "usage/request.hpp"

#include "json/value.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessivar::usage {
namespace {

using testing::json_of;

TEST(UsageRequest, ProviderReports) {
  // Input comes from prompt_tokens as it stands, or from input_tokens plus both cache figures: 10
  // + 200 + 50 = 260. Parts are capped by their whole, so 150 cached of 100 input becomes 100, and
  // 8 reasoning of 3 output becomes 3. A value that is no count, such as "x", gives way to the
  // other spelling.
  struct {
    const char* usage;
    // The figures stand as input, output, cache read, cache write, reasoning. Output alone is not
    // enough for a result, hence nullopt for the row with only output_tokens.
    std::optional<UsageCounts> want;
  } cases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":150}})",
       UsageCounts{100, 20, 100, 0, 0}},
      {R"({"input_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":50,"output_tokens":7})",
       UsageCounts{260, 7, 200, 50, 0}},
      {R"({"output_tokens":5})", std::nullopt},
      {R"({"prompt_tokens":1.0,"input_tokens":-3})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"prompt_tokens":9,"input_tokens":100,"cache_read_input_tokens":4,"completion_tokens":"x","output_tokens":3,
           "completion_tokens_details":{"reasoning_tokens":8}})",
       UsageCounts{9, 3, 4, 0, 3}},
      {R"({"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":null},"cache_read_input_tokens":2})",
       UsageCounts{9, 0, 2, 0, 0}},
      // Outside figures near the top stick there instead of wrapping.
      {R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":2,"cache_creation_input_tokens":3})",
       UsageCounts{18446744073709551615u, 0, 2, 3, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_provider_usage(json_of(c.usage)), c.want) << c.usage;
}

// Only a boolean true under "stream" counts as streaming; the string "true" does not. A
// stream_options that is no object is replaced whole.
TEST(UsageRequest, AskStreamUsage) {
  struct {
    const char* body;
    bool changed;
    const char* after;
  } cases[] = {
      {R"({"stream":true})", true, R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":true,"stream_options":{"include_usage":true}})", false,
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":true,"stream_options":{"include_usage":false,"x":1}})", true,
       R"({"stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {R"({"stream":true,"stream_options":"x"})", true, R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"messages":[]})", false, R"({"messages":[]})"},
      {R"({"stream":"true"})", false, R"({"stream":"true"})"},
      {R"([true])", false, R"([true])"},
  };
  for (const auto& c : cases) {
    nlohmann::json body = json_of(c.body);
    EXPECT_EQ(ask_stream_usage(body), c.changed) << c.body;
    // The whole body is compared, so an answer of false must also leave it as it was, and a
    // rewrite must keep neighbours such as "x".
    EXPECT_EQ(json::write_compact(body), json::write_compact(json_of(c.after))) << c.body;
  }
}

TEST(UsageRequest, PromptSizeAndTheUsageRefusal) {
  // messages [{"content":"héllo"}] is 22 bytes of compact JSON (é is two),
  // tools [1] 3: 25 / 4.
  EXPECT_EQ(prompt_size(json_of(R"({"messages":[ {"content": "héllo"} ],"tools":[1],"prompt":null,"model":"long"})")),
            6u);
  // The quotes count: 9 bytes / 4 = 2, where the bare 7 letters would give 1.
  EXPECT_EQ(prompt_size(json_of(R"({"prompt":"abcdefg"})")), 2u);
  EXPECT_EQ(prompt_size(json_of(R"(["messages"])")), 0u);

  // Letter case is ignored, but the underscore has to be there.
  EXPECT_TRUE(mentions_stream_options(R"({"error":"Unknown field STREAM_OPTIONS"})"));
  EXPECT_TRUE(mentions_stream_options("include_Usage is not supported"));
  EXPECT_FALSE(mentions_stream_options("stream options"));
}

}  // namespace
}  // namespace tessivar::usage
