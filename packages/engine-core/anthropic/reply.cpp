/*
 * Turns the endpoint's JSON into OpenAI-shaped bodies, giving missing members a default instead of
 * failing. A whole answer is walked block by block into one text and one list of tool calls, then
 * wrapped with its finish reason and usage. An error body is searched for a message instead. No
 * state is kept; kInvokeEndTag ties the closing-tag repair here to the stop sequence that the
 * request side adds.
 */
#include "anthropic/reply.hpp"

#include "anthropic/fields.hpp"
#include "anthropic/request.hpp"
#include "base/clock.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"

#include <utility>

namespace tessivar::anthropic {

using nlohmann::json;
using namespace detail;

namespace {

// Long enough to say what went wrong, short enough for a message line.
constexpr std::size_t kErrorTextChars = 500;

// Both members must match: a stop on one of the app's own sequences gives false and leaves the
// text alone.
bool stopped_on_invoke_tag(const json& holder) {
  const std::string* reason = string_member(holder, "stop_reason");
  const std::string* sequence = string_member(holder, "stop_sequence");
  return reason != nullptr && *reason == "stop_sequence" && sequence != nullptr && *sequence == kInvokeEndTag;
}

// OpenAI carries arguments as a string holding JSON, so the input object is written out as text; a
// missing or null input becomes "{}".
json tool_call(const json& block) {
  const json* input = member(block, "input");
  std::string arguments = input != nullptr && !input->is_null() ? ::tessivar::json::write_compact(*input) : "{}";
  return json{{"id", member_or_null(block, "id")},
              {"type", "function"},
              {"function", {{"name", member_or_null(block, "name")}, {"arguments", std::move(arguments)}}}};
}

// The view borrows the string behind the pointer, so the JSON value that owns it must outlive the
// view.
std::optional<std::string_view> optional_text(const std::string* s) {
  if (s == nullptr) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

std::uint64_t unix_seconds() { return clock::unix_ms() / 1000; }

// A missing reason and those not named here, such as "end_turn" or "stop_sequence", come out as
// "stop".
std::string finish_reason(std::optional<std::string_view> stop_reason) {
  if (!stop_reason) return "stop";
  if (*stop_reason == "refusal") return "content_filter";
  if (*stop_reason == "tool_use") return "tool_calls";
  if (*stop_reason == "max_tokens" || *stop_reason == "model_context_window_exceeded") return "length";
  return "stop";
}

// The Messages counts leave the cached parts out of "input_tokens"; the
// OpenAI prompt count holds them. Sums saturate: the counts are the
// endpoint's word, not ours.
json openai_usage(const json& usage) {
  std::uint64_t input = unsigned_member(usage, "input_tokens").value_or(0);
  std::uint64_t read = unsigned_member(usage, "cache_read_input_tokens").value_or(0);
  std::uint64_t write = unsigned_member(usage, "cache_creation_input_tokens").value_or(0);
  std::uint64_t output = unsigned_member(usage, "output_tokens").value_or(0);
  // With input 10, read 100, write 20 and output 5, the prompt is 130 and the total 135, with 100
  // reported as cached.
  std::uint64_t prompt = saturating::add(saturating::add(input, read), write);
  return json{{"prompt_tokens", prompt},
              {"completion_tokens", output},
              {"total_tokens", saturating::add(prompt, output)},
              {"prompt_tokens_details", {{"cached_tokens", read}}},
              {"cache_read_input_tokens", read},
              {"cache_creation_input_tokens", write}};
}

json to_chat_completion(const json& answer, std::string_view model, bool append_closing_tag) {
  std::string text;
  json calls = json::array();
  const json& content = member_or_null(answer, "content");
  if (content.is_array()) {
    for (const json& block : content) {
      if (has_type(block, "text")) {
        if (const std::string* t = string_member(block, "text")) text += *t;
      } else if (has_type(block, "tool_use")) {
        calls.push_back(tool_call(block));
      }
    }
  }
  // The endpoint leaves the matched stop sequence out of its text, so the tag goes back at the
  // very end, after the joined blocks.
  if (append_closing_tag && stopped_on_invoke_tag(answer)) text += kInvokeEndTag;

  json message{{"role", "assistant"}};
  if (!text.empty()) {
    message["content"] = std::move(text);
  } else {
    // Null content goes with an answer of tool calls alone; one with neither text nor calls gets
    // an empty string. This test has to run before calls is moved from below.
    message["content"] = calls.empty() ? json("") : json(nullptr);
  }
  if (!calls.empty()) message["tool_calls"] = std::move(calls);

  const std::string* id = string_member(answer, "id");
  const std::string* answered_model = string_member(answer, "model");
  return json{
      {"id", id != nullptr ? *id : std::string("msg")},
      {"object", "chat.completion"},
      {"created", unix_seconds()},
      {"model", answered_model != nullptr ? *answered_model : std::string(model)},
      {"choices",
       json::array({{{"index", 0},
                     {"message", std::move(message)},
                     {"finish_reason", finish_reason(optional_text(string_member(answer, "stop_reason")))}}})},
      {"usage", openai_usage(member_or_null(answer, "usage"))},
  };
}

json to_error_reply(int status, std::string_view body) {
  // The body may hold arbitrary bytes, and the JSON library throws when it writes out a string
  // that is not valid UTF-8.
  std::string text = utf8::make_valid(body);
  auto parsed = ::tessivar::json::parse(text);
  json value = parsed ? std::move(*parsed) : json();
  const json& error = member_or_null(value, "error");

  std::string message;
  // The nested message wins over a top-level one, then comes the raw text cut to length, and last
  // a sentence naming the status.
  if (const std::string* m = string_member(error, "message")) {
    message = *m;
  } else if (const std::string* top = string_member(value, "message")) {
    message = *top;
  } else if (const std::string* capital = string_member(value, "Message")) {
    message = *capital;
  } else if (!is_blank(text)) {
    message = utf8::first_chars(text, kErrorTextChars);
  } else {
    message = "The endpoint answered HTTP " + std::to_string(status) + ".";
  }
  const std::string* type = string_member(error, "type");
  std::string t = type != nullptr ? *type : std::string("api_error");
  return json{{"error", {{"message", std::move(message)}, {"type", t}, {"code", t}}}};
}

}  // namespace tessivar::anthropic
