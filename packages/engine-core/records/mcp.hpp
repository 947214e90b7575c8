// records/mcp: the MCP servers file and its server records, which keep
// every key they do not name so that settings the engine does not use
// survive a load and a save; and one line of a server's log.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::records {

using OtherKeys = json::Others;

struct McpServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  bool disabled = false;  // written only when true
  OtherKeys other;        // `url` of a remote server, among others
  bool operator==(const McpServerConfig&) const = default;
};

struct McpFile {
  std::map<std::string, McpServerConfig> mcp_servers;  // by name, byte order
  OtherKeys other;
  bool operator==(const McpFile&) const = default;
};

struct LogLine {
  std::uint64_t ts = 0;  // Unix ms
  std::string stream;    // "system", "out", "in", "stdout", "stderr", "server"
  std::string text;
  bool operator==(const LogLine&) const = default;
};

nlohmann::json log_line_value(const LogLine& line);

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const McpServerConfig*) {
  using C = McpServerConfig;
  constexpr unsigned d = json::has_default;
  return json::record<C>("McpServerConfig", json::field("command", &C::command, d), json::field("args", &C::args, d),
                         json::field("env", &C::env, d), json::field("cwd", &C::cwd, d | json::omit_absent),
                         json::field("disabled", &C::disabled, d | json::omit_default))
      .keep_others(&C::other);
}
constexpr auto json_shape(const McpFile*) {
  return json::record<McpFile>("McpFile", json::field("mcpServers", &McpFile::mcp_servers, json::has_default))
      .keep_others(&McpFile::other);
}
constexpr auto json_shape(const LogLine*) {
  return json::record<LogLine>("LogLine", json::field("ts", &LogLine::ts), json::field("stream", &LogLine::stream),
                               json::field("text", &LogLine::text));
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::McpServerConfig);
TESSIVAR_JSON_DECLARE(tessivar::records::McpFile);
TESSIVAR_JSON_DECLARE(tessivar::records::LogLine);
TESSIVAR_JSON_DECLARE(std::vector<tessivar::records::LogLine>);
