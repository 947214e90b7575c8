/*
 * Converts server-sent events of a Messages stream into chunk lines, one payload at a time. Bytes
 * enter through push, which hands each completed event to convert_event; finish does the same with
 * what is left at the end. Each payload that parses is dispatched on its "type", and the handlers
 * append their lines to one output string while updating the id, model, usage, text and tool
 * numbering that later events and the summary read. A message_stop or error payload writes the end
 * line and sets finished_, after which further payloads are ignored.
 */
#include "anthropic/stream.hpp"

#include "anthropic/fields.hpp"
#include "anthropic/reply.hpp"
#include "anthropic/request.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::anthropic {

using nlohmann::json;
using namespace detail;

namespace {

constexpr std::string_view kEndLine = "data: [DONE]\n\n";
constexpr std::size_t kTraceHeadChars = 600;
constexpr std::size_t kTraceTailChars = 300;

void append_json(std::string& out, const json& value) { ::tessivar::json::append_compact(out, value); }

// A missing index counts as 0, at a block's start and in its deltas alike, so the two still meet
// under the same key in tool_index_.
std::uint64_t block_index(const json& event) { return unsigned_member(event, "index").value_or(0); }

// Only space, tab, line feed, form feed and carriage return make a rest
// that is no event.
bool only_blanks(std::string_view bytes) {
  // An empty rest also gives true, so finish returns nothing when the stream ended on a complete
  // event.
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

// Whatever the event lacks is filled in, so the app gets a message and a type in every case;
// "code" repeats the type.
void error_line(std::string& out, const json& event) {
  const json& error = member_or_null(event, "error");
  const std::string* message = string_member(error, "message");
  const std::string* type = string_member(error, "type");
  std::string t = type != nullptr ? *type : std::string("api_error");
  out += "data: ";
  append_json(out,
              json{{"error",
                    {{"message", message != nullptr ? *message : std::string("The endpoint stopped with an error.")},
                     {"type", t},
                     {"code", t}}}});
  out += "\n\n";
}

}  // namespace

bool no_invoke_end_tag(const json& request) {
  auto stops = stop_sequences(request);
  return std::find(stops.begin(), stops.end(), kInvokeEndTag) == stops.end();
}

StreamState::StreamState(std::string model, std::uint64_t created) : model_(std::move(model)), created_(created) {
  rebuild_tail();
}

StreamState::StreamState(std::string model) : StreamState(std::move(model), unix_seconds()) {}

// The part that chunk lines share is written once instead of per delta. It starts with a comma and
// leaves the object open, because message_stop still adds "usage" before the closing brace. Call
// this after any change to id_ or model_, or later lines carry the old values.
void StreamState::rebuild_tail() {
  tail_ = ",\"created\":";
  ::tessivar::json::append_unsigned(tail_, created_);
  tail_ += ",\"id\":";
  ::tessivar::json::append_string(tail_, id_);
  tail_ += ",\"model\":";
  ::tessivar::json::append_string(tail_, model_);
  tail_ += ",\"object\":\"chat.completion.chunk\"";
}

std::string StreamState::push(std::string_view bytes) {
  std::string out;
  // An event may be split over several calls; its first bytes wait in pending_ until the rest
  // arrives.
  pending_.append(bytes);
  std::string_view event;
  while (pending_.next(event)) out += convert_event(event);
  return out;
}

std::string StreamState::finish() {
  std::string rest = pending_.take_rest();
  if (only_blanks(rest)) return {};
  return convert_event(rest);
}

std::string StreamState::convert_event(std::string_view event) {
  std::string out;
  net::for_each_data(event, [&](std::string_view payload) {
    // Checked for each payload, not once per call, since the payload that ends the stream may be
    // followed by others in the same bytes.
    if (finished_) return;
    auto parsed = ::tessivar::json::parse(payload);
    if (parsed) convert_payload(*parsed, out);
  });
  return out;
}

void StreamState::chunk(std::string& out, std::string_view delta, std::string_view finish) const {
  out += "data: {\"choices\":[{\"delta\":";
  out += delta;
  out += ",\"finish_reason\":";
  out += finish;
  out += ",\"index\":0}]";
  out += tail_;
  out += "}\n\n";
}

// Takes JSON rather than a string so that a null text is written as null.
void StreamState::content_chunk(std::string& out, const json& text) const {
  std::string delta = "{\"content\":";
  append_json(delta, text);
  delta += '}';
  chunk(out, delta);
}

void StreamState::merge_usage(const json& usage) {
  if (!usage.is_object()) return;
  for (auto it = usage.begin(); it != usage.end(); ++it) {
    // A later number replaces the earlier one and is not added to it: input_tokens 10 and
    // output_tokens 1, then output_tokens 25, leave 10 and 25. Values that are not numbers are
    // skipped, so a null cannot erase a count.
    if (it->is_number()) usage_[it.key()] = *it;
  }
}

void StreamState::convert_payload(const json& payload, std::string& out) {
  const std::string* type = string_member(payload, "type");
  if (type == nullptr) return;
  if (*type == "message_start") {
    const json& message = member_or_null(payload, "message");
    if (const std::string* id = string_member(message, "id")) id_ = *id;
    if (const std::string* model = string_member(message, "model")) model_ = *model;
    // Must come before the role chunk below, which already carries the new id and model.
    rebuild_tail();
    merge_usage(member_or_null(message, "usage"));
    chunk(out, R"({"content":"","role":"assistant"})");
  } else if (*type == "content_block_start") {
    block_start(payload, out);
  } else if (*type == "content_block_delta") {
    block_delta(payload, out);
  } else if (*type == "message_delta") {
    message_delta(payload, out);
  } else if (*type == "message_stop") {
    // The usage line has an empty "choices" list; the finish reason went out earlier, with
    // message_delta.
    out += "data: {\"choices\":[]";
    out += tail_;
    out += ",\"usage\":";
    append_json(out, openai_usage(usage_));
    out += "}\n\n";
    out += kEndLine;
    finished_ = true;
  } else if (*type == "error") {
    error_line(out, payload);
    out += kEndLine;
    finished_ = true;
  }
}

void StreamState::block_start(const json& event, std::string& out) {
  const json& block = member_or_null(event, "content_block");
  const std::string* type = string_member(block, "type");
  std::string kind = type != nullptr ? *type : std::string("?");
  // Counted before the kinds are told apart, so the summary also shows blocks that produce no
  // chunk.
  ++block_counts_[kind];
  if (kind == "text") {
    const std::string* text = string_member(block, "text");
    if (text != nullptr && !text->empty()) content_chunk(out, *text);
    return;
  }
  if (kind != "tool_use") return;
  // Tools are numbered among themselves, not by block index: with text in block 0 and tools in
  // blocks 1 and 2, the tools get 0 and 1. The size is read before the insertion, so the first one
  // is 0.
  std::uint64_t index = tool_index_.size();
  tool_index_[block_index(event)] = index;
  std::string delta;
  append_json(delta,
              json{{"tool_calls",
                    json::array({json{{"index", index},
                                      {"id", member_or_null(block, "id")},
                                      {"type", "function"},
                                      {"function", {{"name", member_or_null(block, "name")}, {"arguments", ""}}}}})}});
  chunk(out, delta);
}

void StreamState::block_delta(const json& event, std::string& out) {
  const json& delta = member_or_null(event, "delta");
  const std::string* type = string_member(delta, "type");
  if (type == nullptr) return;
  if (*type == "text_delta") {
    const json& text = member_or_null(delta, "text");
    if (text.is_string()) text_ += text.get_ref<const std::string&>();
    content_chunk(out, text);
    return;
  }
  if (*type == "thinking_delta") {
    // Reasoning is counted for the trace and never reaches the app.
    if (const std::string* thinking = string_member(delta, "thinking")) thinking_bytes_ += thinking->size();
    return;
  }
  if (*type != "input_json_delta") return;
  const std::string* partial = string_member(delta, "partial_json");
  auto it = tool_index_.find(block_index(event));
  // Fragments for a block that was not started as tool_use have no tool number and are dropped, as
  // are empty ones.
  if (it == tool_index_.end() || partial == nullptr || partial->empty()) return;
  std::string d;
  append_json(
      d, json{{"tool_calls", json::array({json{{"index", it->second}, {"function", {{"arguments", *partial}}}}})}});
  chunk(out, d);
}

void StreamState::message_delta(const json& event, std::string& out) {
  merge_usage(member_or_null(event, "usage"));
  const json& delta = member_or_null(event, "delta");
  const std::string* reason = string_member(delta, "stop_reason");
  if (reason != nullptr) stop_reason_ = *reason;
  // The endpoint leaves a matched stop text out; the engine added this one
  // itself, so it goes back unless the app asked to stop there.
  const std::string* sequence = string_member(delta, "stop_sequence");
  // The tag has to go out before the finish chunk below, so that the text is complete when the app
  // sees the finish reason.
  if (append_closing_tag && reason != nullptr && *reason == "stop_sequence" && sequence != nullptr &&
      *sequence == kInvokeEndTag) {
    text_ += kInvokeEndTag;
    content_chunk(out, kInvokeEndTag);
  }
  std::string finish;
  append_json(finish, finish_reason(reason != nullptr ? std::optional<std::string_view>(*reason) : std::nullopt));
  chunk(out, "{}", finish);
}

std::string StreamState::summary(bool verbose) const {
  std::string blocks;
  for (const auto& [type, count] : block_counts_) {
    if (!blocks.empty()) blocks += ',';
    blocks += type + "=" + std::to_string(count);
  }
  std::size_t chars = utf8::count_chars(text_);
  std::string line = "anthropic stream: stop=" + stop_reason_.value_or("-") + " blocks[" + blocks +
                     "] text=" + std::to_string(chars) + " chars thinking=" + std::to_string(thinking_bytes_) +
                     " chars usage=" + ::tessivar::json::write_compact(usage_);
  if (!verbose) return line;
  std::string_view text = text_;
  // The skip is a byte offset found by counting characters, so the tail never starts inside one.
  // With 1000 characters the first 700 are skipped and the last 300 shown; with 200 nothing is
  // skipped, and head and tail both hold the whole text.
  std::size_t skip = chars > kTraceTailChars ? utf8::first_chars(text, chars - kTraceTailChars).size() : 0;
  line += "\n  head: ";
  line += utf8::first_chars(text, kTraceHeadChars);
  line += "\n  tail: ";
  line += text.substr(skip);
  return line;
}

}  // namespace tessivar::anthropic
