/*
 * Checks how replies in Anthropic's message format are turned into OpenAI-style chat completions,
 * covering whole answers, stop reasons, token usage and error bodies. Most tests walk a table of
 * inputs and expected results. Whole answers are parsed, converted and compared as compact JSON
 * text after the time-dependent field is removed, while error bodies go in as raw strings because
 * they need not be JSON at all.
 */
#include "anthropic/reply.hpp"

#include "json/value.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::anthropic {
namespace {

using testing::json_of;

// The usage object expected when no counts are usable: every field is present and zero rather than
// left out.
constexpr const char* kNoUsage =
    R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"completion_tokens":0,
        "prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":0})";

TEST(AnthropicReply, WholeAnswers) {
  struct Case {
    const char* name;
    const char* answer;
    bool append_closing_tag;
    const char* want;  // the completion without "created"
  };
  std::string no_usage = kNoUsage;
  std::vector<std::string> keep;
  // The cases keep bare pointers into these strings. Growing the vector would move the strings and
  // could leave those pointers dangling, so the reserve must cover every call of s; five are made
  // now.
  keep.reserve(16);
  auto s = [&keep](std::string t) { return keep.emplace_back(std::move(t)).c_str(); };
  // A text answer that stopped plainly, with no usage.
  auto text_reply = [&no_usage](std::string_view content, std::string_view id = "msg") {
    // The content is pasted in as JSON, not as text, so callers pass it with its quotes.
    return R"({"id":")" + std::string(id) + R"(","model":"m","object":"chat.completion","choices":[{"index":0,)" +
           R"("finish_reason":"stop","message":{"role":"assistant","content":)" + std::string(content) +
           R"(}}],"usage":)" + no_usage + "}";
  };
  // In the first case the prompt count is the sum of all input kinds, 10 + 100 + 5 = 115, and
  // adding 7 output tokens gives 122. Its content items without a type, or that are not objects,
  // add nothing. An id that is present but empty is kept, while a missing one becomes "msg".
  std::vector<Case> cases = {
      {"two texts joined with nothing; thinking dropped; the usage mapping",
       R"({"id":"msg_1","model":"claude-x","stop_reason":"end_turn","content":[
           {"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hel"},{"type":"text","text":"lo"},{"text":"x"},3],
           "usage":{"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,"output_tokens":7}})",
       true,
       R"({"id":"msg_1","model":"claude-x","object":"chat.completion","choices":[{"index":0,"finish_reason":"stop",
           "message":{"role":"assistant","content":"Hello"}}],
           "usage":{"cache_creation_input_tokens":5,"cache_read_input_tokens":100,"completion_tokens":7,
                    "prompt_tokens":115,"prompt_tokens_details":{"cached_tokens":100},"total_tokens":122}})"},
      {"only a tool call: content null; arguments compact and sorted; no id or model",
       R"({"stop_reason":"tool_use","content":[{"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":"x y"}},
                                                {"type":"tool_use","input":null}]})",
       true,
       s(R"({"id":"msg","model":"m","object":"chat.completion","choices":[{"index":0,"finish_reason":"tool_calls",
           "message":{"role":"assistant","content":null,"tool_calls":[
             {"id":"t1","type":"function","function":{"name":"f","arguments":"{\"a\":\"x y\",\"b\":1}"}},
             {"id":null,"type":"function","function":{"name":null,"arguments":"{}"}}]}}],"usage":)" +
         no_usage + "}")},
      {"nothing at all: content \"\"; 10.0 counts 0; a null stop reason is stop",
       R"({"id":"","stop_reason":null,"usage":{"input_tokens":10.0,"output_tokens":-1,"cache_read_input_tokens":"5"}})",
       true, s(text_reply(R"("")", ""))},
      {"a stop on </invoke> puts the tag back",
       R"({"stop_reason":"stop_sequence","stop_sequence":"</invoke>","content":[{"type":"text","text":"<invoke>"}]})",
       true, s(text_reply(R"("<invoke></invoke>")"))},
      {"not when the app asked to stop there",
       R"({"stop_reason":"stop_sequence","stop_sequence":"</invoke>","content":[{"type":"text","text":"<invoke>"}]})",
       false, s(text_reply(R"("<invoke>")"))},
      {"nor on another stop text", R"({"stop_reason":"stop_sequence","stop_sequence":"</INVOKE>","content":[]})", true,
       s(text_reply(R"("")"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json got = to_chat_completion(json_of(c.answer), "m", c.append_closing_tag);
    // The time of creation differs on each run, so it is checked only for its type and a lower
    // bound, then removed before the comparison.
    ASSERT_TRUE(got["created"].is_number_unsigned());
    EXPECT_GT(got["created"].get<std::uint64_t>(), 1'700'000'000u);
    got.erase("created");
    // Both sides pass through the same writer, so the line breaks and indentation of the expected
    // text do not matter.
    EXPECT_EQ(json::write_compact(got), json::write_compact(json_of(c.want)));
  }
}

// Two different limits both map to "length", and a missing reason counts as a plain stop.
TEST(AnthropicReply, FinishReasons) {
  struct {
    std::optional<std::string_view> stop;
    const char* finish;
  } cases[] = {{"refusal", "content_filter"}, {"tool_use", "tool_calls"},
               {"max_tokens", "length"},      {"model_context_window_exceeded", "length"},
               {"end_turn", "stop"},          {"pause_turn", "stop"},
               {std::nullopt, "stop"}};
  for (const auto& c : cases) EXPECT_EQ(finish_reason(c.stop), c.finish) << c.stop.value_or("(none)");
}

TEST(AnthropicReply, UsageSumsSaturate) {
  // The input count is the largest 64-bit unsigned value. Adding 2 cached tokens would wrap around
  // to 1, so the sum must stay at the maximum, and adding the output tokens to it must do so
  // again.
  auto u =
      openai_usage(json_of(R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":2,"output_tokens":3})"));
  EXPECT_EQ(u["prompt_tokens"], 18446744073709551615u);
  EXPECT_EQ(u["total_tokens"], 18446744073709551615u);
  // Usage that is not an object is treated like usage without counts.
  EXPECT_EQ(openai_usage(json_of("[1]")), json_of(kNoUsage));
}

TEST(AnthropicReply, ErrorBodies) {
  std::string long_text(600, 'x');
  // The cut must count characters: 500 of them are 501 bytes here, since the first takes two.
  // Counting bytes would drop one more letter.
  long_text.replace(0, 2, "é");  // one character of two bytes: 599 characters in all
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
    std::string type;
  };
  // The message comes from the error object if it is a string there, then from "message", then
  // from "Message", and otherwise from the body itself. The type is looked up separately, so
  // "overloaded" is kept even though its message stands at the top level. A body of only white
  // space counts as empty and gives a sentence with the status.
  std::vector<Case> cases = {
      {"the error object's message and type", 429,
       R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow down"},"message":"top"})", "Slow down",
       "rate_limit_error"},
      {"a top-level message", 400, R"({"message":"top","Message":"cap","error":{"message":5}})", "top", "api_error"},
      {"a capital Message", 500, R"({"Message":"cap","error":{"type":"overloaded"}})", "cap", "overloaded"},
      {"JSON without any message is its text", 500, R"({"error":"x"})", R"({"error":"x"})", "api_error"},
      {"plain text, cut at 500 characters", 502, long_text, "é" + std::string(499, 'x'), "api_error"},
      {"short plain text", 503, "  upstream down\n", "  upstream down\n", "api_error"},
      {"a blank body", 504, " \n\t", "The endpoint answered HTTP 504.", "api_error"},
      {"no body", 418, "", "The endpoint answered HTTP 418.", "api_error"},
      {"invalid UTF-8 is replaced", 500, "bad \xff", "bad \xEF\xBF\xBD", "api_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The code repeats the type, so each case needs to name only one of them.
    nlohmann::json want = {{"error", {{"message", c.message}, {"type", c.type}, {"code", c.type}}}};
    EXPECT_EQ(to_error_reply(c.status, c.body), want);
  }
}

}  // namespace
}  // namespace tessivar::anthropic
