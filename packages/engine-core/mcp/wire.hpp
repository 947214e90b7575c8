// mcp/wire: the JSON-RPC messages of the link to an MCP server, without the
// pipes. Builds what the engine writes (requests, the initialized
// notification, answers to the server's own requests, the params of
// initialize, tools/list and tools/call) and sorts out what it reads: one
// output line as text, an object or nothing, and an object as a server
// request, a notification or a response with its outcome.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessivar::mcp::wire {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "tessivar";

// Messages are values whose objects keep their members in byte order at every
// level (nlohmann's default map), so the compact writer puts them out sorted.
nlohmann::json request(std::uint64_t id, std::string_view method, nlohmann::json params);
nlohmann::json notification(std::string_view method);

nlohmann::json initialize_params(std::string_view engine_version);
// {} for the first page, {"cursor": c} after it; an empty cursor is a cursor.
nlohmann::json tools_list_params(const std::optional<std::string>& cursor);
// The arguments when they are an object, else {}; the name as given.
nlohmann::json tools_call_params(std::string_view tool, nlohmann::json arguments);

// One line of the server's standard output: decoded (invalid UTF-8 as
// U+FFFD) and trimmed of Unicode white space at both ends.
struct Line {
  enum class Kind { Blank, Object, Other };
  Kind kind = Kind::Blank;
  std::string text;      // the trimmed line, logged as "in" or "stdout"
  nlohmann::json value;  // the object, for Kind::Object
};
Line read_line(std::string_view bytes);
// The same for the head of a line cut at the reader's cap, which is never
// read as a message: Blank or Other.
Line read_cut_line(std::string_view head);

// A message of the server, by its "method" (a string) and "id" members.
struct ServerRequest {  // method and id: answered at once
  nlohmann::json id;    // copied whatever its type, null included
  std::string method;
};
struct Notification {  // method, no id
  std::string method;
  nlohmann::json params;  // null when absent
};
// A reply slot's outcome: the result, or the error text the requester returns.
using Outcome = Result<nlohmann::json, std::string>;
struct Response {  // id, no method: only an unsigned integer id can match
  std::uint64_t id = 0;
  Outcome outcome = nlohmann::json();
};
struct Ignored {};
using Incoming = std::variant<ServerRequest, Notification, Response, Ignored>;

// Takes the message: a response's result is moved out of it, not copied.
Incoming classify(nlohmann::json message);

// ping -> {}, roots/list -> {"roots":[]}, anything else -> -32601.
nlohmann::json answer(const ServerRequest& request);

// A "notifications/message" as its "server" log line: "[<level>] <data>".
std::string server_log_text(const nlohmann::json& params);

}  // namespace tessivar::mcp::wire
