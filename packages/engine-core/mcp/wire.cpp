/*
 * Builds the JSON-RPC messages sent to a server and interprets the lines that come back. A line
 * goes through read_line first; its object goes to classify, and a ServerRequest from there to
 * answer, which gives the reply to send. The functions share no state and do no input or output,
 * so matching a Response's id to a waiting request is left to the caller.
 */
#include "mcp/wire.hpp"

#include "base/utf8.hpp"
#include "json/value.hpp"

#include <utility>

namespace tessivar::mcp::wire {

namespace {

constexpr std::string_view kJsonRpc = "2.0";
constexpr int kMethodNotFound = -32601;

// The member's value when it is a string.
const std::string* string_member(const nlohmann::json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  // Points into `object`, so it holds only while that value lives unchanged.
  return &it->get_ref<const std::string&>();
}

// The result is moved out of the message, which is not read again.
Outcome response_outcome(nlohmann::json& message) {
  // The presence of "error" decides before "result" is looked at, so a reply holding both is a
  // failure. One with neither succeeds with null.
  if (auto error = message.find("error"); error != message.end()) {
    const std::string* text = error->is_object() ? string_member(*error, "message") : nullptr;
    return Err(text != nullptr ? *text : std::string("Unknown error"));
  }
  auto result = message.find("result");
  return result == message.end() ? nlohmann::json() : std::move(*result);
}

}  // namespace

nlohmann::json request(std::uint64_t id, std::string_view method, nlohmann::json params) {
  return {{"id", id}, {"jsonrpc", kJsonRpc}, {"method", method}, {"params", std::move(params)}};
}

nlohmann::json notification(std::string_view method) { return {{"jsonrpc", kJsonRpc}, {"method", method}}; }

nlohmann::json initialize_params(std::string_view engine_version) {
  return {
      {"capabilities", {{"roots", {{"listChanged", false}}}}},
      {"clientInfo", {{"name", kClientName}, {"version", engine_version}}},
      {"protocolVersion", kProtocolVersion},
  };
}

nlohmann::json tools_list_params(const std::optional<std::string>& cursor) {
  if (!cursor) return nlohmann::json::object();
  return {{"cursor", *cursor}};
}

nlohmann::json tools_call_params(std::string_view tool, nlohmann::json arguments) {
  if (!arguments.is_object()) arguments = nlohmann::json::object();
  return {{"arguments", std::move(arguments)}, {"name", tool}};
}

namespace {

// Decoded and trimmed in place: a line may be as long as the reader's cap,
// and a second copy of it would be as long again.
std::string trimmed_text(std::string_view bytes) {
  std::string text = utf8::make_valid(bytes);
  const std::string_view kept = utf8::trim_space(text);
  // `kept` points into `text`, so its place is taken before `text` changes. For "  ab " that is
  // start 2 and size 2: the erase leaves "ab ", the resize "ab". Resizing first would keep only
  // the leading spaces.
  const auto start = static_cast<std::size_t>(kept.data() - text.data());
  const std::size_t size = kept.size();
  text.erase(0, start);
  text.resize(size);
  return text;
}

}  // namespace

Line read_cut_line(std::string_view head) {
  Line line;
  line.text = trimmed_text(head);
  if (!line.text.empty()) line.kind = Line::Kind::Other;
  return line;
}

Line read_line(std::string_view bytes) {
  Line line;
  line.text = trimmed_text(bytes);
  if (line.text.empty()) return line;
  auto value = json::parse(line.text);
  // JSON that is no object, such as an array or a number, ends as Other, like text that does not
  // parse.
  if (value && value->is_object()) {
    line.kind = Line::Kind::Object;
    line.value = std::move(*value);
    return line;
  }
  line.kind = Line::Kind::Other;
  return line;
}

Incoming classify(nlohmann::json message) {
  const std::string* method = string_member(message, "method");
  auto id = message.find("id");
  bool has_id = id != message.end();
  // Tested before the response case: the server numbers its own requests, so
  // {"id":1,"method":"ping"} must not settle our request 1.
  if (method != nullptr && has_id) return ServerRequest{*id, *method};
  if (method != nullptr) {
    auto params = message.find("params");
    return Notification{*method, params == message.end() ? nlohmann::json() : *params};
  }
  // Only an id our requests could carry matches: a string "1", 1.0, 1e0 or
  // -1 is no id of ours.
  if (!has_id || !id->is_number_unsigned()) return Ignored{};
  return Response{id->get<std::uint64_t>(), response_outcome(message)};
}

nlohmann::json answer(const ServerRequest& request) {
  // The id goes back as it came, since the server matches the reply by it.
  nlohmann::json reply = {{"id", request.id}, {"jsonrpc", kJsonRpc}};
  if (request.method == "ping") {
    reply["result"] = nlohmann::json::object();
  } else if (request.method == "roots/list") {
    reply["result"] = {{"roots", nlohmann::json::array()}};
  } else {
    reply["error"] = {{"code", kMethodNotFound}, {"message", "Method not supported: " + request.method}};
  }
  return reply;
}

std::string server_log_text(const nlohmann::json& params) {
  std::string level = "info";
  std::string data;
  if (params.is_object()) {
    if (const std::string* given = string_member(params, "level")) level = *given;
    // String data goes in without quotes, anything else as compact JSON: level "error" with data
    // {"a":1} gives [error] {"a":1}.
    if (auto it = params.find("data"); it != params.end())
      data = it->is_string() ? it->get<std::string>() : json::write_compact(*it);
  }
  return "[" + level + "] " + data;
}

}  // namespace tessivar::mcp::wire
