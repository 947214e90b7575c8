/*
 * Feeds Anthropic server-sent events to a converter and checks the chat-completion chunks that
 * come out. One recorded stream is compared as a whole under different splits and line endings,
 * and a table then tries short event sequences on fresh states. The converter keeps state between
 * calls: push() returns the output for the events completed so far and finish() handles what is
 * left, so the pushes come first and finish() last. The wanted chunks are spelled out as text,
 * with their JSON keys in sorted order.
 */
#include "anthropic/stream.hpp"

#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::anthropic {
namespace {

// The same number is written out in the wanted chunks, so they have to change together.
constexpr std::uint64_t kCreated = 1'700'000'000;

// A recorded stream: thinking, two tool calls at block indexes 1 and 3, a
// text block, a delta for a block that never started, events the table does
// not know, and a last event that lacks its blank line.
constexpr std::string_view kRecorded =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_1","model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":100,"output_tokens":1}}})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm é"}})"
    "\n\n"
    R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu_1","name":"f","input":{}}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"
    "\n\n"
    R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Hi"}})"
    "\n\n"
    R"(data: {"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"tu_2","name":"g"}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{}"}})"
    "\n\n"
    R"(data:{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"x"}})"
    "\n\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})"
    "\n\n"
    ": keep-alive comment\n"
    "event: ping\n"
    R"(data: {"type":"ping"})"
    "\n\n"
    "data: not json\n\n"
    R"(data: {"type":"content_block_stop","index":1})"
    "\n\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":7,"note":"x"}})"
    "\n\n"
    R"(data: {"type":"message_stop"})"
    "\n";

// finish is raw JSON, so a reason has to bring its own quotes, as in "\"tool_calls\"", while the
// default is a bare null.
std::string line(std::string_view delta, std::string_view finish = "null") {
  return "data: {\"choices\":[{\"delta\":" + std::string(delta) + ",\"finish_reason\":" + std::string(finish) +
         ",\"index\":0}],\"created\":1700000000,\"id\":\"msg_1\",\"model\":\"claude-x\",\"object\":\"chat."
         "completion.chunk\"}\n\n";
}

// Thinking sends nothing, and tool calls are numbered among themselves, so blocks 1 and 3 become
// indexes 0 and 1. The delta for block 5 and the empty partial_json leave no trace. Prompt tokens
// are 10 plus 100 from the cache = 110, the later output count 7 replaces the 1 from
// message_start, and the total is 117.
const std::string kWant =
    R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}],"created":1700000000,"id":"msg_1","model":"claude-x","object":"chat.completion.chunk"})"
    "\n\n" +
    line(R"({"tool_calls":[{"function":{"arguments":"","name":"f"},"id":"tu_1","index":0,"type":"function"}]})") +
    line(R"({"tool_calls":[{"function":{"arguments":"{\"a\":"},"index":0}]})") + line(R"({"content":"Hi"})") +
    line(R"({"tool_calls":[{"function":{"arguments":"","name":"g"},"id":"tu_2","index":1,"type":"function"}]})") +
    line(R"({"tool_calls":[{"function":{"arguments":"{}"},"index":1}]})") +
    line(R"({"tool_calls":[{"function":{"arguments":"1}"},"index":0}]})") + line("{}", "\"tool_calls\"") +
    R"(data: {"choices":[],"created":1700000000,"id":"msg_1","model":"claude-x","object":"chat.completion.chunk","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":100,"completion_tokens":7,"prompt_tokens":110,"prompt_tokens_details":{"cached_tokens":100},"total_tokens":117}})"
    "\n\n"
    "data: [DONE]\n\n";

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The result includes the output of finish(), which the recorded stream needs because its last
// event is still waiting for a blank line when the pieces run out.
std::string convert(const std::vector<std::string_view>& pieces, bool append_closing_tag = true) {
  StreamState s("cm", kCreated);
  s.append_closing_tag = append_closing_tag;
  std::string out;
  for (auto p : pieces) out += s.push(p);
  return out + s.finish();
}

TEST(AnthropicStream, RecordedStreamInEverySplit) {
  for (std::string text : {std::string(kRecorded), crlf(kRecorded)}) {
    SCOPED_TRACE(text.find('\r') == std::string::npos ? "LF" : "CRLF");
    std::string_view t = text;
    EXPECT_EQ(convert({t}), kWant);
    // The ends of the loop give an empty first or last piece. Splits also fall between the two
    // bytes of "é" and between a carriage return and its line feed, where state has to survive
    // from one push() to the next.
    for (std::size_t i = 0; i <= t.size(); ++i) {
      // ASSERT stops at the first bad split instead of printing the whole stream again for each
      // further position.
      ASSERT_EQ(convert({t.substr(0, i), t.substr(i)}), kWant) << "split at " << i;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < t.size(); ++i) bytes.push_back(t.substr(i, 1));
    EXPECT_EQ(convert(bytes), kWant);
  }
}

// An event goes out only once its blank line has come, even if its JSON is already complete. The
// text is converted although no message_start came first, and finish() adds no [DONE] without a
// message_stop.
TEST(AnthropicStream, NothingBeforeTheBlankLine) {
  StreamState s("cm", kCreated);
  EXPECT_EQ(s.push("da"), "");
  EXPECT_EQ(s.push(R"(ta: {"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})"), "");
  EXPECT_EQ(s.push("\n"), "");
  std::string out = s.push("\n");
  EXPECT_NE(out.find(R"({"content":"x"})"), std::string::npos) << out;
  EXPECT_EQ(s.finish(), "");
}

TEST(AnthropicStream, Summary) {
  StreamState s("cm", kCreated);
  (void)s.push(kRecorded);
  (void)s.finish();
  // Lengths count bytes: "hmm é" has five characters but six bytes in UTF-8. The non-numeric
  // "note" is left out of usage.
  EXPECT_EQ(s.summary(false),
            "anthropic stream: stop=tool_use blocks[text=1,thinking=1,tool_use=2] text=2 chars thinking=6 chars "
            R"(usage={"cache_read_input_tokens":100,"input_tokens":10,"output_tokens":7})");
  // A text shorter than the excerpts appears whole in both of them.
  EXPECT_EQ(s.summary(true), s.summary(false) + "\n  head: Hi\n  tail: Hi");

  StreamState empty("cm", kCreated);
  EXPECT_EQ(empty.summary(false), "anthropic stream: stop=- blocks[] text=0 chars thinking=0 chars usage={}");
  std::string long_text;
  // The repeating alphabet makes an excerpt that is off by a few letters differ from the wanted
  // one.
  for (int i = 0; i < 1000; ++i) long_text += static_cast<char>('a' + i % 26);
  StreamState wordy("cm", kCreated);
  (void)wordy.push(R"(data: {"type":"content_block_start","content_block":{}})"
                   "\n\n"
                   R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
                   long_text + "\"}}\n\n");
  // The head is the first 600 letters and the tail the last 300, from position 700 on, so
  // positions 600 to 699 are in neither. A block without a type is counted under "?".
  EXPECT_EQ(wordy.summary(true),
            "anthropic stream: stop=- blocks[?=1] text=1000 chars thinking=0 chars usage={}"
            "\n  head: " +
                long_text.substr(0, 600) + "\n  tail: " + long_text.substr(700));
}

// Single events, each on a fresh state after a message_start without id or
// model (the defaults stay).
TEST(AnthropicStream, EventTable) {
  auto chunk = [](std::string_view delta, std::string_view finish = "null") {
    return "data: {\"choices\":[{\"delta\":" + std::string(delta) + ",\"finish_reason\":" + std::string(finish) +
           ",\"index\":0}],\"created\":1700000000,\"id\":\"msg\",\"model\":\"cm\",\"object\":\"chat.completion."
           "chunk\"}\n\n";
  };
  std::string role = chunk(R"({"content":"","role":"assistant"})");
  // The id is a number and therefore not taken; "msg" and the constructor's "cm" stay, which is
  // why chunk() spells those and not the values that line() uses.
  std::string start = R"(data: {"type":"message_start","message":{"id":5}})"
                      "\n\n";
  struct Case {
    const char* name;
    std::string events;
    bool append_closing_tag;
    // Without the role chunk, which the loop checks separately before it sends the events.
    std::string want;
  };
  // Anthropic leaves a matched stop sequence out of the text, so the tag is put back as content
  // ahead of the finish chunk, which reports plain "stop". After an error or message_stop the
  // output is closed with [DONE] and later events are ignored; an incoming "data: [DONE]" is not
  // passed on.
  std::vector<Case> cases = {
      {"a text block's own text is sent",
       R"(data: {"type":"content_block_start","content_block":{"type":"text","text":"Hey"}})"
       "\n\n",
       true, chunk(R"({"content":"Hey"})")},
      {"a delta without text sends null",
       R"(data: {"type":"content_block_delta","delta":{"type":"text_delta"}})"
       "\n\n",
       true, chunk(R"({"content":null})")},
      {"a stop on </invoke> restores the tag",
       R"(data: {"type":"message_delta","delta":{"stop_reason":"stop_sequence","stop_sequence":"</invoke>"}})"
       "\n\n",
       true, chunk(R"({"content":"</invoke>"})") + chunk("{}", "\"stop\"")},
      {"not when the app stops there itself",
       R"(data: {"type":"message_delta","delta":{"stop_reason":"stop_sequence","stop_sequence":"</invoke>"}})"
       "\n\n",
       false, chunk("{}", "\"stop\"")},
      {"max_tokens is length; no stop reason is stop",
       R"(data: {"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"
       "\n\n"
       R"(data: {"type":"message_delta"})"
       "\n\n",
       true, chunk("{}", "\"length\"") + chunk("{}", "\"stop\"")},
      {"an error without a message, and nothing after it",
       R"(data: {"type":"error","error":{}})"
       "\n\n"
       R"(data: {"type":"message_stop"})"
       "\n\n",
       true,
       R"(data: {"error":{"code":"api_error","message":"The endpoint stopped with an error.","type":"api_error"}})"
       "\n\n"
       "data: [DONE]\n\n"},
      {"an error with its own texts",
       R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Busy"}})"
       "\n\n",
       true,
       R"(data: {"error":{"code":"overloaded_error","message":"Busy","type":"overloaded_error"}})"
       "\n\n"
       "data: [DONE]\n\n"},
      {"nothing follows message_stop; no usage gives zeros",
       R"(data: {"type":"message_stop"})"
       "\n\n"
       R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"late"}})"
       "\n\n"
       R"(data: {"type":"message_stop"})"
       "\n\n",
       true,
       R"(data: {"choices":[],"created":1700000000,"id":"msg","model":"cm","object":"chat.completion.chunk","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"completion_tokens":0,"prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":0}})"
       "\n\n"
       "data: [DONE]\n\n"},
      {"unknown types, keep-alives and whitespace send nothing",
       R"(data: {"type":"content_block_stop"})"
       "\n\n"
       R"(data: {"type":"content_block_delta","delta":{"type":"signature_delta","signature":"s"}})"
       "\n\n"
       R"(data: {"type":7})"
       "\n\n"
       "data: [DONE]\n\n"
       " \t\r\n\f",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamState s("cm", kCreated);
    s.append_closing_tag = c.append_closing_tag;
    EXPECT_EQ(s.push(start), role);
    EXPECT_EQ(s.push(c.events) + s.finish(), c.want);
  }
}

// The match is exact: another letter case or a leading space does not count, and a stop that is a
// number counts as none. The answer is false when the app itself stops on the tag, the situation
// in which the event table sets append_closing_tag to false.
TEST(AnthropicStream, NoInvokeEndTag) {
  auto body = testing::json_of;
  EXPECT_TRUE(no_invoke_end_tag(body(R"({"stop":["</INVOKE>"," </invoke>"]})")));
  EXPECT_TRUE(no_invoke_end_tag(body(R"({"stop":5})")));
  EXPECT_FALSE(no_invoke_end_tag(body(R"({"stop":"</invoke>"})")));
  EXPECT_FALSE(no_invoke_end_tag(body(R"({"stop":["x","</invoke>"]})")));
}

}  // namespace
}  // namespace tessivar::anthropic
