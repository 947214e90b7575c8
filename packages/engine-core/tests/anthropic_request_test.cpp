/*
 * Checks how a chat-completions style request body becomes an Anthropic Messages request, and how
 * endpoint addresses and tool ids are normalised. Most tests pass a table of JSON texts to one
 * runner, which parses a case, converts it for model "m" and compares compact JSON with the wanted
 * text. The runner fills in the model, token limit and stop sequences where a case leaves them
 * out; cache marks are not filled in and have to be spelled out. The JSON is spliced together as
 * text, so commas and string lifetimes need care when a case is added.
 */
#include "anthropic/request.hpp"

#include "json/value.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessivar::anthropic {
namespace {

using testing::json_of;

// The pointers are borrowed, so the strings behind them have to live until run() returns. Literals
// do, and so does the c_str() of a temporary built inside the argument list of the call.
struct Case {
  const char* name;
  const char* request;
  // The whole Messages request; "model", "max_tokens" and "stop_sequences"
  // take their plain values when left out.
  const char* want;
  // Null becomes an empty optional. In "effort goes out as sent" the value "high" is used although
  // the body asks for "low".
  const char* effort = nullptr;
};

// A conversion that fails ends the run at that case, because ASSERT_TRUE returns from this
// function; a mere difference in the output is reported and the next case still runs.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> effort;
    if (c.effort != nullptr) effort = c.effort;
    auto got = to_messages_request(json_of(c.request), "m", effort);
    ASSERT_TRUE(got) << got.error();
    nlohmann::json want = json_of(c.want);
    if (!want.contains("model")) want["model"] = "m";
    if (!want.contains("max_tokens")) want["max_tokens"] = 16384;
    if (!want.contains("stop_sequences")) want["stop_sequences"] = {"</invoke>"};
    // nlohmann::json keeps object keys sorted, so their order in a wanted text does not matter,
    // while the order in arrays does. Comparing text also tells 1 from 1.0, which the library's ==
    // treats as equal.
    EXPECT_EQ(json::write_compact(*got), json::write_compact(want));
  }
}

constexpr const char* kMark = R"("cache_control":{"type":"ephemeral"})";

// Puts the mark right behind the opening brace, so {"type":"text"} becomes
// {"cache_control":{"type":"ephemeral"},"type":"text"}. The block needs a member of its own, since
// an empty object would end in a stray comma.
std::string marked(std::string block) { return block.insert(1, std::string(kMark) + ","); }

// Leading system and developer messages go into "system", with the mark on the last of them;
// neighbouring messages of one side merge into one turn. In these cases the last block of a user
// turn is marked only when the conversation also has an assistant turn: "a" and "b" before the
// assistant carry the mark on "b", while a lone user turn has none.
TEST(AnthropicRequest, SystemTextsAndTurns) {
  std::string a = R"({"type":"text","text":"A"})";
  // Blankness goes beyond ASCII: a space followed by U+00A0 is dropped like an empty text. A
  // conversation that starts or ends with the assistant gets a "Continue." user turn at that end,
  // and the temperature in the last case does not go out.
  run({
      {"only a system message becomes the user turn", R"({"messages":[{"role":"system","content":"Be brief."}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"Be brief."}]}]})"},
      {"only a system message, with a tool: the tool alone is marked",
       R"({"messages":[{"role":"system","content":"S"}],"tools":[{"type":"function","function":{"name":"f"}}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"S"}]}],
           "tools":[{"cache_control":{"type":"ephemeral"},"input_schema":{"properties":{},"type":"object"},"name":"f"}]})"},
      {"a later system text is wrapped into the user turn",
       R"({"messages":[{"role":"system","content":"A"},{"role":"user","content":"B"},
                       {"role":"system","content":"C"},{"role":"user","content":"D"}]})",
       (R"({"system":[)" + marked(a) + R"(],"messages":[{"role":"user","content":[{"type":"text","text":"B"},
           {"type":"text","text":"<system>\nC\n</system>"},{"type":"text","text":"D"}]}]})")
           .c_str()},
      {"two leading system messages, the mark on the second; developer counts as system",
       R"({"messages":[{"role":"system","content":"A"},{"role":"developer","content":"B"},{"role":"user","content":"u"}]})",
       R"({"system":[{"type":"text","text":"A"},{"cache_control":{"type":"ephemeral"},"type":"text","text":"B"}],
           "messages":[{"role":"user","content":[{"type":"text","text":"u"}]}]})"},
      {"system parts joined by a line feed; blank system and user texts dropped",
       R"({"messages":[{"role":"system","content":[{"type":"text","text":"x"},{"text":"y"},{"type":"text"}]},
                       {"role":"system","content":" \u00a0"},{"role":"user","content":"  "},{"role":"user","content":"u"}]})",
       R"({"system":[{"cache_control":{"type":"ephemeral"},"type":"text","text":"x\ny"}],
           "messages":[{"role":"user","content":[{"type":"text","text":"u"}]}]})"},
      {"no role and unknown roles are the user's; two assistant turns merge",
       R"({"messages":[{"content":"a"},{"role":"function","content":"b"},{"role":"assistant","content":"c"},
                       {"role":"assistant","content":"d"},{"role":"user","content":"e"}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"cache_control":{"type":"ephemeral"},"type":"text","text":"b"}]},
                       {"role":"assistant","content":[{"type":"text","text":"c"},{"type":"text","text":"d"}]},
                       {"role":"user","content":[{"cache_control":{"type":"ephemeral"},"type":"text","text":"e"}]}]})"},
      {"Continue. at both ends", R"({"messages":[{"role":"assistant","content":"Hi"}]})",
       R"({"messages":[{"role":"user","content":[{"cache_control":{"type":"ephemeral"},"type":"text","text":"Continue."}]},
                       {"role":"assistant","content":[{"type":"text","text":"Hi"}]},
                       {"role":"user","content":[{"cache_control":{"type":"ephemeral"},"type":"text","text":"Continue."}]}]})"},
      {"effort goes out as sent",
       R"({"messages":[{"role":"user","content":"u"}],"reasoning_effort":"low","temperature":1})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"u"}]}],"output_config":{"effort":"high"}})",
       "high"},
  });
}

// Two calls, the first id with a space; one answer for the first call.
constexpr const char* kToolTalk = R"([
  {"role":"user","content":"Q"},
  {"role":"assistant","content":"","tool_calls":[
    {"id":"call 1","type":"function","function":{"name":"f","arguments":"{\"b\":1,\"a\":[2]}"}},
    {"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]},
  {"role":"tool","tool_call_id":"call 1","content":"R1"},
  {"role":"user","content":"Next"}])";

// Only the first two entries are usable: the third has no function, the fourth has a number for a
// name and the fifth is no object.
constexpr const char* kTools =
    R"([{"type":"function","function":{"name":"f","description":"F","parameters":{"type":"array","properties":{"a":{}}}}},
        {"type":"function","function":{"name":"g","description":""}},
        {"type":"function"},{"function":{"name":7}},"x"])";

// What kTools has to become. The schema type "array" is replaced by "object", missing parameters
// become an empty object schema, an empty description is left out, and the mark sits on the last
// tool that survives.
constexpr const char* kToolDefs =
    R"([{"description":"F","input_schema":{"properties":{"a":{}},"type":"object"},"name":"f"},
        {"cache_control":{"type":"ephemeral"},"input_schema":{"properties":{},"type":"object"},"name":"g"}])";

// Both arguments go in as raw JSON text, so extra has to bring its own leading comma.
std::string with_tools(std::string messages, const std::string& extra = "") {
  return R"({"messages":)" + messages + R"(,"tools":)" + kTools + extra + "}";
}

// The Messages API wants a tool call answered by a tool_result at the start of the next user turn.
// A history that breaks this is repaired: a missing answer is made up, results move ahead of
// texts, and a result without a call becomes text.
TEST(AnthropicRequest, ToolsArePairedOrTold) {
  // "call 1" becomes "call_1" in the call and in its answer alike, so the two still match. c2 was
  // not answered and gets "(no result)", placed before R1. The argument text is parsed, which is
  // why its keys come out sorted.
  std::string paired = with_tools(kToolTalk);
  // The same talk without a tools key. Here the unanswered c2 gets no invented result; the user
  // turn holds only R1 and the next text.
  std::string flat = std::string(R"({"messages":)") + kToolTalk + "}";
  std::string orphan =
      with_tools(R"([{"role":"user","content":"Q"},{"role":"tool","tool_call_id":"zz","content":"out"}])");
  // The talk starts with the assistant, hence the "Continue." in front. A blank output gives "(no
  // output)", which differs from the "(no result)" used when no tool message came at all.
  std::string text_then_result = with_tools(R"([
    {"role":"assistant","tool_calls":[{"id":"t1","function":{"name":"f","arguments":"{}"}}]},
    {"role":"user","content":"text"},{"role":"tool","tool_call_id":"t1","content":" "}])");
  // The first arguments do not parse, the second parse to an array and the third are an object
  // instead of a text, so {} is sent for them. The third call keeps its empty name because the
  // name is present, while the entry 7 has none and becomes "tool". Both get the id "tool", and
  // each still gets its own result.
  std::string bad_arguments = with_tools(R"([{"role":"user","content":"Q"},{"role":"assistant","tool_calls":[
    {"id":"a","function":{"name":"f","arguments":"not json"}},
    {"id":"b","function":{"name":"f","arguments":"[1]"}},
    {"function":{"name":"","arguments":{"x":1}}},
    7]}])");
  // Some raw strings use the delimiter j because texts such as "(no result)" contain a closing
  // bracket followed by a quote, which would end a plain raw string early.
  run({
      {"paired: cleaned ids, the missing result first", paired.c_str(),
       (R"({"tools":)" + std::string(kToolDefs) + R"j(,"messages":[
         {"role":"user","content":[{"cache_control":{"type":"ephemeral"},"type":"text","text":"Q"}]},
         {"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"f","input":{"a":[2],"b":1}},
                                        {"type":"tool_use","id":"c2","name":"g","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"(no result)"},
                                   {"type":"tool_result","tool_use_id":"call_1","content":"R1"},
                                   {"cache_control":{"type":"ephemeral"},"type":"text","text":"Next"}]}]})j")
           .c_str()},
      {"without tools every tool block is told as text", flat.c_str(),
       R"({"messages":[
         {"role":"user","content":[{"cache_control":{"type":"ephemeral"},"type":"text","text":"Q"}]},
         {"role":"assistant","content":[{"type":"text","text":"Called tool f with {\"a\":[2],\"b\":1}"},
                                        {"type":"text","text":"Called tool g with {}"}]},
         {"role":"user","content":[{"type":"text","text":"Tool result: R1"},
                                   {"cache_control":{"type":"ephemeral"},"type":"text","text":"Next"}]}]})"},
      {"a result without its call becomes text", orphan.c_str(),
       (R"({"tools":)" + std::string(kToolDefs) + R"(,"messages":[
         {"role":"user","content":[{"type":"text","text":"Q"},{"type":"text","text":"Tool result: out"}]}]})")
           .c_str()},
      {"a result merged after a user text goes first; a blank output is (no output)", text_then_result.c_str(),
       (R"({"tools":)" + std::string(kToolDefs) + R"j(,"messages":[
         {"role":"user","content":[{"cache_control":{"type":"ephemeral"},"type":"text","text":"Continue."}]},
         {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"(no output)"},
                                   {"cache_control":{"type":"ephemeral"},"type":"text","text":"text"}]}]})j")
           .c_str()},
      {"unusable arguments give {}; a missing id and name give tool", bad_arguments.c_str(),
       (R"({"tools":)" + std::string(kToolDefs) + R"j(,"messages":[
         {"role":"user","content":[{"cache_control":{"type":"ephemeral"},"type":"text","text":"Q"}]},
         {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":{}},
                                        {"type":"tool_use","id":"b","name":"f","input":{}},
                                        {"type":"tool_use","id":"tool","name":"","input":{}},
                                        {"type":"tool_use","id":"tool","name":"tool","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"(no result)"},
                                   {"type":"tool_result","tool_use_id":"b","content":"(no result)"},
                                   {"type":"tool_result","tool_use_id":"tool","content":"(no result)"},
                                   {"cache_control":{"type":"ephemeral"},"type":"tool_result","tool_use_id":"tool","content":"(no result)"}]}]})j")
           .c_str()},
  });
}

TEST(AnthropicRequest, ImagesAndTheirBreakpoint) {
  run({
      {"usable images kept, the rest left out; the last image is marked", R"({"messages":[
         {"role":"user","content":"a"},{"role":"assistant","content":"b"},
         {"role":"user","content":[
           {"type":"text","text":" "},
           {"type":"image_url","image_url":{"url":"data:image/png,QUJD"}},
           {"type":"image_url","image_url":{"url":"http://h/x.png"}},
           {"type":"image_url","image_url":{"url":"HTTPS://h/x.png"}},
           {"type":"image_url","image_url":{"url":"data:image/png;base64"}},
           {"type":"image_url","image_url":{"url":"data:;base64,AAAA"}},
           {"type":"image_url","image_url":"data:image/png;base64,QUJD","detail":"low"},
           {"type":"image_url","image_url":{"url":"https://h/y.png","detail":"high"}},
           {"type":"audio"},5]}]})",
       R"({"messages":[
         {"role":"user","content":[{"cache_control":{"type":"ephemeral"},"type":"text","text":"a"}]},
         {"role":"assistant","content":[{"type":"text","text":"b"}]},
         {"role":"user","content":[
           {"type":"image","source":{"type":"base64","media_type":"","data":"AAAA"}},
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},
           {"cache_control":{"type":"ephemeral"},"type":"image","source":{"type":"url","url":"https://h/y.png"}}]}]})"},
      {"a user turn with no usable part adds nothing",
       R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"image_url"}]},{"role":"user","content":7}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]}]})"},
  });
}

// Choices that would force a tool are weakened to auto, and "any" is left out. The ban on parallel
// calls needs a choice object to sit in, so "parallel_tool_calls":false alone brings in an auto
// choice; "none" stays bare, and without usable tools no choice goes out.
TEST(AnthropicRequest, ToolChoiceStopsAndLimits) {
  std::string u = R"({"role":"user","content":"u"})";
  std::string msgs = "[" + u + "]";
  std::string defs =
      R"("tools":[{"cache_control":{"type":"ephemeral"},"input_schema":{"properties":{},"type":"object"},"name":"f"}])";
  std::string tool = R"(,"tools":[{"function":{"name":"f"}}])";
  auto req = [&](const std::string& extra) { return R"({"messages":)" + msgs + tool + extra + "}"; };
  auto want = [&](const std::string& choice) {
    return R"({"messages":[{"role":"user","content":[{"type":"text","text":"u"}]}],)" + defs +
           (choice.empty() ? "" : R"(,"tool_choice":)" + choice) + "}";
  };
  std::vector<std::string> keep;  // owns the texts the cases point into
  auto s = [&keep](std::string text) { return keep.emplace_back(std::move(text)).c_str(); };
  // s() hands out pointers into the elements of keep. A reallocation would move short strings,
  // whose characters can sit inside the string object, and leave earlier pointers dangling. The
  // table makes 26 calls, two for a case, so 64 places are enough.
  keep.reserve(64);
  // Left open without its closing brace, so that a case can append members before adding "}".
  std::string plain = R"({"messages":[{"role":"user","content":[{"type":"text","text":"u"}]}])";
  run({
      {"required is auto", s(req(R"(,"tool_choice":"required")")), s(want(R"({"type":"auto"})"))},
      {"a named function is auto", s(req(R"(,"tool_choice":{"type":"function","function":{"name":"f"}})")),
       s(want(R"({"type":"auto"})"))},
      {"no parallel calls and no choice", s(req(R"(,"parallel_tool_calls":false)")),
       s(want(R"({"disable_parallel_tool_use":true,"type":"auto"})"))},
      {"none stays none", s(req(R"(,"tool_choice":"none","parallel_tool_calls":false)")),
       s(want(R"({"type":"none"})"))},
      {"auto without parallel calls", s(req(R"(,"tool_choice":"auto","parallel_tool_calls":false)")),
       s(want(R"({"disable_parallel_tool_use":true,"type":"auto"})"))},
      {"another choice gives none", s(req(R"(,"tool_choice":"any","parallel_tool_calls":true)")), s(want(""))},
      {"without tools the choice is ignored",
       s(R"({"messages":)" + msgs + R"(,"tool_choice":"required","parallel_tool_calls":false,"tools":"x"})"),
       s(plain + "}")},
      {"stop </invoke> is not doubled", s(R"({"messages":)" + msgs + R"(,"stop":"</invoke>"})"), s(plain + "}")},
      {"stop: blanks and non-texts dropped, repeats kept",
       s(R"({"messages":)" + msgs + R"(,"stop":[" ","END ","END ",5]})"),
       s(plain + R"(,"stop_sequences":["END ","END ","</invoke>"]})")},
      {"max_tokens 1.5 is ignored", s(R"({"messages":)" + msgs + R"(,"max_tokens":1.5})"), s(plain + "}")},
      {"max_tokens -1 while streaming gives the streaming default",
       s(R"({"messages":)" + msgs + R"(,"max_tokens":-1,"stream":true})"),
       s(plain + R"(,"max_tokens":32000,"stream":true})")},
      {"max_completion_tokens 0 is sent and wins",
       s(R"({"messages":)" + msgs + R"(,"max_completion_tokens":0,"max_tokens":5,"stream":"yes"})"),
       s(plain + R"(,"max_tokens":0})")},
      {"max_tokens when it is the only one", s(R"({"messages":)" + msgs + R"(,"max_tokens":100,"stream":false})"),
       s(plain + R"(,"max_tokens":100})")},
  });
}

// Wrongly typed bodies and a conversation of nothing but blank texts give the same error; the
// "Continue." filler must not rescue the latter.
TEST(AnthropicRequest, NoMessages) {
  for (const char* body : {R"({"messages":[]})", R"({"messages":"hi"})", R"({})", R"([1])", R"("x")",
                           R"({"messages":[{"role":"system","content":" "},{"role":"user","content":""}]})"}) {
    SCOPED_TRACE(body);
    auto got = to_messages_request(json_of(body), "m", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The request has no messages.");
  }
}

TEST(AnthropicRequest, Addresses) {
  struct {
    const char* base;
    const char* messages;
  } cases[] = {
      {"https://api.example.com", "https://api.example.com/v1/messages"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/messages"},
      {" https://api.example.com/v1 \n", "https://api.example.com/v1/messages"},
      {"https://h/v1//", "https://h/v1/messages"},
      {"https://h/v1/v1", "https://h/v1/v1/messages"},
      {"https://h//v1", "https://h//v1/messages"},
      {"https://h/proxy/", "https://h/proxy/v1/messages"},
  };
  for (const auto& c : cases) EXPECT_EQ(messages_url(c.base), c.messages) << c.base;
  EXPECT_EQ(models_url("https://h/v1/"), "https://h/v1/models");
  EXPECT_EQ(models_url("http://127.0.0.1:8080"), "http://127.0.0.1:8080/v1/models");
}

TEST(AnthropicRequest, CleanedToolIds) {
  EXPECT_EQ(clean_tool_id(""), "tool");
  EXPECT_EQ(clean_tool_id("call 1"), "call_1");
  // One underscore stands for a whole character, not for a byte: ".", "é" and "😀" give three,
  // although they take 1 + 2 + 4 = 7 bytes in UTF-8.
  EXPECT_EQ(clean_tool_id("a-b_C9.é😀"), "a-b_C9___");
}

}  // namespace
}  // namespace tessivar::anthropic
