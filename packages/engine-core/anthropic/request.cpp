/*
 * Builds a Messages request from a chat request in a fixed order. Chat messages first become
 * alternating user and assistant turns, with leading system texts set aside; then tool blocks are
 * either paired with their results or flattened to text, depending on whether a usable tool was
 * converted. After that the two ends of the conversation are repaired and cache breakpoints are
 * placed on the finished turns, and the remaining settings are added last. The steps pass the same
 * system, messages and tools arrays along and change them in place, so each one relies on the
 * shape the earlier ones left.
 */
#include "anthropic/request.hpp"

#include "anthropic/fields.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tessivar::anthropic {

using nlohmann::json;
using namespace detail;

namespace {

// The protocol refuses output limits it cannot meet; these are the largest
// it takes for a streamed and a whole answer.
constexpr std::uint64_t kStreamMaxTokens = 32000;
constexpr std::uint64_t kWholeMaxTokens = 16384;
// The protocol takes at most four cache breakpoints in a request. Tools and system use up to one
// each, which leaves two for the messages.
constexpr int kMaxCacheMarks = 4;
constexpr int kMaxMessageMarks = 2;

json continue_message() { return json{{"role", "user"}, {"content", json::array({text_block("Continue.")})}}; }

bool has_role(const json& message, std::string_view role) {
  const std::string* r = string_member(message, "role");
  return r != nullptr && *r == role;
}

// A message without a role is treated as the user's, whereas has_role answers false for it. The
// converted turns carry a role, so has_role is enough on them.
std::string role_of(const json& message) {
  const std::string* r = string_member(message, "role");
  return r != nullptr ? *r : std::string("user");
}

// Arguments arrive as a string of JSON, but the protocol wants an object: text that does not
// parse, or parses to something else such as a list, gives an empty input. The id goes through the
// same cleaning as the one in a tool result, so the two still match afterwards.
json tool_use_block(const json& call) {
  const std::string* id = string_member(call, "id");
  const json& function = member_or_null(call, "function");
  const std::string* name = string_member(function, "name");
  json input = json::object();
  if (const std::string* arguments = string_member(function, "arguments")) {
    auto parsed = ::tessivar::json::parse(*arguments);
    if (parsed && parsed->is_object()) input = std::move(*parsed);
  }
  return json{{"type", "tool_use"},
              {"id", clean_tool_id(id != nullptr ? *id : std::string())},
              {"name", name != nullptr ? *name : std::string("tool")},
              {"input", std::move(input)}};
}

// Step 2: every chat message becomes blocks of one role; the leading system
// texts are kept apart for the "system" member.
void convert_turns(const json& chat, json& system, json& messages) {
  // Stays true over a run of system or developer messages, blank ones included, and drops at the
  // first message of another role, even if that one yields no blocks.
  bool leading = true;
  for (const json& m : chat) {
    std::string role = role_of(m);
    const json& content = member_or_null(m, "content");
    if (role == "system" || role == "developer") {
      std::string text = content_text(content);
      if (is_blank(text)) continue;
      if (leading) {
        system.push_back(text_block(std::move(text)));
      } else {
        // A later system text keeps its place in the conversation as tagged text in a user turn,
        // because moving it to the front would change what it refers to.
        push_message(messages, "user", json::array({text_block("<system>\n" + text + "\n</system>")}));
      }
      continue;
    }
    leading = false;
    json blocks = json::array();
    if (role == "assistant") {
      std::string text = content_text(content);
      if (!is_blank(text)) blocks.push_back(text_block(std::move(text)));
      const json& calls = member_or_null(m, "tool_calls");
      if (calls.is_array()) {
        for (const json& call : calls) blocks.push_back(tool_use_block(call));
      }
      // Text comes before the calls in the turn. An assistant message with neither leaves the
      // array empty, and push_message then adds nothing.
      push_message(messages, "assistant", std::move(blocks));
      continue;
    }
    if (role == "tool") {
      std::string text = content_text(content);
      if (is_blank(text)) text = "(no output)";
      const std::string* id = string_member(m, "tool_call_id");
      blocks.push_back(json{{"type", "tool_result"},
                            {"tool_use_id", clean_tool_id(id != nullptr ? *id : std::string())},
                            {"content", std::move(text)}});
      // Results travel in user turns, so several tool messages in a row, and a user message after
      // them, merge into one turn. Pairing needs this, as it looks for the answers in the single
      // turn after the calls.
      push_message(messages, "user", std::move(blocks));
      continue;
    }
    // Roles other than those handled above end up here as user turns too. Parts that cannot be
    // converted are dropped, and a message left without blocks disappears.
    if (content.is_string() && !is_blank(content.get_ref<const std::string&>())) {
      blocks.push_back(text_block(content.get<std::string>()));
    } else if (content.is_array()) {
      for (const json& part : content) {
        if (auto block = convert_content_part(part)) blocks.push_back(std::move(*block));
      }
    }
    push_message(messages, "user", std::move(blocks));
  }
}

json tool_result_as_text(const json& block) {
  return text_block("Tool result: " + content_text(member_or_null(block, "content")));
}

bool answers_known_call(const json& block, const std::vector<std::string>& known) {
  const std::string* id = string_member(block, "tool_use_id");
  return id != nullptr && std::find(known.begin(), known.end(), *id) != known.end();
}

// Step 4a: every call gets a result in the very next user turn, and every
// result answers a call of the turn before it.
void pair_tools(json& messages) {
  // The size is read again on each pass because the loop can insert a turn. An assistant turn
  // fills in the results missing from the next turn, and the following pass then tidies that turn.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    json& m = messages[i];
    json& blocks = m["content"];
    if (has_role(m, "user")) {
      // Results can only answer the turn directly before, so the first turn has no known calls.
      // Stray results become text before the sort, which therefore leaves them among the ordinary
      // blocks behind the real results.
      std::vector<std::string> known = i > 0 ? tool_use_ids(messages[i - 1]) : std::vector<std::string>{};
      for (json& block : blocks) {
        if (has_type(block, "tool_result") && !answers_known_call(block, known)) block = tool_result_as_text(block);
      }
      if (blocks.size() >= 2) std::stable_sort(blocks.begin(), blocks.end(), tool_results_first);
      continue;
    }
    std::vector<std::string> ids = tool_use_ids(m);
    if (ids.empty()) continue;
    if (i + 1 == messages.size() || !has_role(messages[i + 1], "user")) {
      messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i + 1),
                      json{{"role", "user"}, {"content", json::array()}});
    }
    // Looked up afresh because the insert may have moved the array's storage, after which m and
    // blocks no longer refer to valid elements. The ids are copies and stay usable.
    json& next = messages[i + 1]["content"];
    std::vector<std::string> answered;
    for (const json& block : next) {
      const std::string* id = string_member(block, "tool_use_id");
      if (has_type(block, "tool_result") && id != nullptr) answered.push_back(*id);
    }
    // For calls a and b followed by a turn holding the result of b and a text, this gives a
    // placeholder for a, then the result of b, then the text. An inserted empty turn receives a
    // placeholder for each call, so it does not stay empty.
    json merged = missing_tool_results(ids, answered);
    for (json& block : next) merged.push_back(std::move(block));
    next = std::move(merged);
  }
}

// Step 4b: without tools the protocol refuses tool blocks, so they are told
// as text.
void flatten_tools(json& messages) {
  for (json& m : messages) {
    for (json& block : m["content"]) {
      if (has_type(block, "tool_result")) {
        block = tool_result_as_text(block);
      } else if (has_type(block, "tool_use")) {
        const std::string* name = string_member(block, "name");
        const json* input = member(block, "input");
        // The new text is built completely before the assignment replaces the block, which matters
        // because name and input point into that block.
        block = text_block("Called tool " + (name != nullptr ? *name : std::string("tool")) + " with " +
                           (input != nullptr ? ::tessivar::json::write_compact(*input) : std::string("null")));
      }
    }
  }
}

// The protocol refuses a cache mark on an empty text block; blocks of other types pass.
bool markable(const json& block) {
  if (!has_type(block, "text")) return true;
  const std::string* text = string_member(block, "text");
  return text != nullptr && !text->empty();
}

// Step 7: the prompt cache keeps what lies before a breakpoint; the tools,
// the system text and the last two user turns are what the next request
// repeats.
void place_breakpoints(json& tools, json& system, json& messages) {
  int marks = 0;
  if (!tools.empty()) {
    // A mark on the last tool covers the whole list, since the cache works on everything up to the
    // marked block.
    mark_cache(tools.back());
    ++marks;
  }
  if (!system.empty()) {
    mark_cache(system.back());
    ++marks;
  }
  bool any_assistant =
      std::any_of(messages.begin(), messages.end(), [](const json& m) { return has_role(m, "assistant"); });
  // Without an assistant turn the messages get no marks, and just the tools and the system text
  // are marked.
  if (!any_assistant) return;
  int message_marks = 0;
  // Walks from the newest turn back. In user, assistant, user, assistant, user, the fifth and
  // third turns are marked and the first is not. A turn that is skipped uses up none of the
  // allowance.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (message_marks == kMaxMessageMarks || marks == kMaxCacheMarks) break;
    json& blocks = (*it)["content"];
    if (!has_role(*it, "user") || blocks.empty() || !markable(blocks.back())) continue;
    mark_cache(blocks.back());
    ++message_marks;
    ++marks;
  }
}

// The newer member wins when both are given, and the app's number goes out without being capped;
// the defaults apply when neither yields a number.
std::uint64_t max_tokens(const json& body, bool stream) {
  if (auto n = unsigned_member(body, "max_completion_tokens")) return *n;
  if (auto n = unsigned_member(body, "max_tokens")) return *n;
  return stream ? kStreamMaxTokens : kWholeMaxTokens;
}

// No value means the member is left out of the request. A demand for some tool, or for a named
// one, becomes "auto", so it does not force a call.
std::optional<json> tool_choice(const json& body) {
  std::optional<json> choice;
  const json& asked = member_or_null(body, "tool_choice");
  if (asked.is_string()) {
    const auto& s = asked.get_ref<const std::string&>();
    if (s == "none") choice = json{{"type", "none"}};
    if (s == "auto" || s == "required") choice = json{{"type", "auto"}};
  } else if (member(asked, "function") != nullptr) {
    choice = json{{"type", "auto"}};
  }
  const json& parallel = member_or_null(body, "parallel_tool_calls");
  if (!parallel.is_boolean() || parallel.get<bool>()) return choice;
  // The flag against parallel calls lives inside the choice object, so an "auto" choice is created
  // to hold it when the app asked for none. A choice of type "none" does not take the flag.
  if (!choice) choice = json{{"type", "auto"}};
  if (!has_type(*choice, "none")) (*choice)["disable_parallel_tool_use"] = true;
  return choice;
}

std::string endpoint_url(std::string_view base, std::string_view tail) {
  std::string_view b = utf8::trim_space(base);
  while (b.ends_with('/')) b.remove_suffix(1);
  // Slashes must go first, or a base ending in "/v1/" would not match here and the tail would
  // repeat the "/v1".
  if (b.ends_with("/v1")) b.remove_suffix(3);
  return std::string(b) + std::string(tail);
}

}  // namespace

bool is_blank(std::string_view text) { return utf8::trim_space(text).empty(); }

std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const json& part : content) {
    const std::string* text = string_member(part, "text");
    if (text == nullptr) continue;
    // The flag, unlike a test for empty output, keeps the line break after an empty first part:
    // the texts "" and "a" give a line break followed by "a".
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

// The protocol allows letters, digits, "_" and "-" in tool ids. Other characters become one "_"
// for each code point, not for each byte, so "a.b" turns into "a_b". An empty id becomes "tool",
// since the protocol wants at least one character.
std::string clean_tool_id(std::string_view id) {
  if (id.empty()) return "tool";
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    char32_t cp = 0;
    std::size_t n = utf8::decode(id, i, cp);
    // An undecodable byte is stepped over as one character; without this the loop would never
    // advance.
    if (n == 0) n = 1;
    char c = id[i];
    bool kept = n == 1 && ascii::is_alnum_or(c, "_-");
    out += kept ? c : '_';
    i += n;
  }
  return out;
}

json text_block(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

// Merging neighbours of one role keeps the turns alternating, and skipping empty blocks means no
// turn is added without content. Both pair_tools and the repairs at the ends build on this.
void push_message(json& messages, std::string_view role, json blocks) {
  if (blocks.empty()) return;
  if (!messages.empty() && has_role(messages.back(), role)) {
    json& content = messages.back()["content"];
    for (json& b : blocks) content.push_back(std::move(b));
    return;
  }
  messages.push_back(json{{"role", role}, {"content", std::move(blocks)}});
}

std::optional<json> convert_content_part(const json& part) {
  if (has_type(part, "text")) {
    const std::string* text = string_member(part, "text");
    if (text == nullptr || is_blank(*text)) return std::nullopt;
    return text_block(*text);
  }
  if (!has_type(part, "image_url")) return std::nullopt;
  const json& image = member_or_null(part, "image_url");
  const std::string* url = image.is_string() ? image.get_ptr<const std::string*>() : string_member(image, "url");
  if (url == nullptr) return std::nullopt;
  std::string_view u = *url;
  if (u.starts_with("data:")) {
    std::size_t comma = u.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // The header is what stands between "data:" and the comma: "image/png;base64" loses its last
    // seven characters and leaves the media type "image/png". Data in another encoding is dropped,
    // as the protocol takes base64 here.
    std::string_view header = u.substr(5, comma - 5);
    if (header.size() < 7 || !header.ends_with(";base64")) return std::nullopt;
    header.remove_suffix(7);
    return json{{"type", "image"},
                {"source", {{"type", "base64"}, {"media_type", header}, {"data", u.substr(comma + 1)}}}};
  }
  if (u.starts_with("https://")) return json{{"type", "image"}, {"source", {{"type", "url"}, {"url", u}}}};
  return std::nullopt;
}

std::optional<json> convert_tool(const json& tool) {
  const json& function = member_or_null(tool, "function");
  const std::string* name = string_member(function, "name");
  if (!function.is_object() || name == nullptr) return std::nullopt;
  const json& parameters = member_or_null(function, "parameters");
  json schema = parameters.is_object() ? parameters : json{{"properties", json::object()}};
  // The protocol requires an object schema at the top, so the type is set even over one the app
  // gave. The schema is a copy, and the app's request stays unchanged.
  schema["type"] = "object";
  json out{{"name", *name}, {"input_schema", std::move(schema)}};
  const std::string* description = string_member(function, "description");
  if (description != nullptr && !description->empty()) out["description"] = *description;
  return out;
}

std::vector<std::string> tool_use_ids(const json& message) {
  std::vector<std::string> ids;
  const json& blocks = member_or_null(message, "content");
  if (!blocks.is_array()) return ids;
  for (const json& block : blocks) {
    const std::string* id = string_member(block, "id");
    if (has_type(block, "tool_use") && id != nullptr) ids.push_back(*id);
  }
  return ids;
}

// Placeholders follow the order of the calls, and answered may hold ids that belong to no call.
json missing_tool_results(const std::vector<std::string>& ids, const std::vector<std::string>& answered) {
  json out = json::array();
  for (const std::string& id : ids) {
    if (std::find(answered.begin(), answered.end(), id) != answered.end()) continue;
    out.push_back(json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "(no result)"}});
  }
  return out;
}

void mark_cache(json& object) { object["cache_control"] = json{{"type", "ephemeral"}}; }

// Two results, or two other blocks, compare as equal, so the stable sort keeps their order: text,
// result a, result b becomes result a, result b, text.
bool tool_results_first(const json& a, const json& b) {
  return has_type(a, "tool_result") && !has_type(b, "tool_result");
}

std::vector<std::string> stop_sequences(const json& body) {
  std::vector<std::string> out;
  const json& stop = member_or_null(body, "stop");
  auto take = [&out](const json& v) {
    if (v.is_string() && !is_blank(v.get_ref<const std::string&>())) out.push_back(v.get<std::string>());
  };
  if (stop.is_string()) take(stop);
  if (stop.is_array()) {
    for (const json& v : stop) take(v);
  }
  return out;
}

Result<json, std::string> to_messages_request(const json& body, std::string_view model,
                                              const std::optional<std::string>& effort) {
  const json* chat = member(body, "messages");
  if (chat == nullptr || !chat->is_array()) return Err(std::string(kNoMessages));

  json system = json::array();
  json messages = json::array();
  convert_turns(*chat, system, messages);

  json tools = json::array();
  const json& asked_tools = member_or_null(body, "tools");
  if (asked_tools.is_array()) {
    for (const json& t : asked_tools) {
      if (auto tool = convert_tool(t)) tools.push_back(std::move(*tool));
    }
  }
  // The converted list decides, not the one asked for: if no entry could be converted, the tool
  // blocks are flattened as if no tools had been given.
  if (tools.empty()) {
    flatten_tools(messages);
  } else {
    pair_tools(messages);
  }

  if (messages.empty()) {
    if (system.empty()) return Err(std::string(kNoMessages));
    // The protocol needs at least one message, so a request of system texts alone sends them as
    // the user's turn. Clearing system afterwards keeps the moved-from array from being marked or
    // sent.
    messages.push_back(json{{"role", "user"}, {"content", std::move(system)}});
    system = json::array();
  }
  if (!has_role(messages.front(), "user")) messages.insert(messages.begin(), continue_message());
  // Calls in a last assistant turn have already been given a result turn by pair_tools, so this
  // applies to a conversation ending in assistant text.
  if (has_role(messages.back(), "assistant")) messages.push_back(continue_message());

  // Has to follow the repairs, because an added "Continue." turn counts among the last user turns.
  place_breakpoints(tools, system, messages);

  const json& stream_member = member_or_null(body, "stream");
  bool stream = stream_member.is_boolean() && stream_member.get<bool>();
  std::vector<std::string> stops = stop_sequences(body);
  // The tag is added as a stop unless the app listed it already; to_chat_completion can put it
  // back into the text for apps that did not.
  if (std::find(stops.begin(), stops.end(), kInvokeEndTag) == stops.end()) stops.emplace_back(kInvokeEndTag);

  json out{{"model", model},
           {"max_tokens", max_tokens(body, stream)},
           {"messages", std::move(messages)},
           {"stop_sequences", std::move(stops)}};
  if (!system.empty()) out["system"] = std::move(system);
  if (effort) out["output_config"] = json{{"effort", *effort}};
  if (!tools.empty()) {
    // The protocol accepts a tool choice only along with tools, so the app's wish is dropped when
    // none were converted.
    if (auto choice = tool_choice(body)) out["tool_choice"] = std::move(*choice);
    out["tools"] = std::move(tools);
  }
  if (stream) out["stream"] = true;
  return out;
}

std::string messages_url(std::string_view base) { return endpoint_url(base, "/v1/messages"); }
std::string models_url(std::string_view base) { return endpoint_url(base, "/v1/models"); }

}  // namespace tessivar::anthropic
