/*
 * Writes a log line as JSON and defines the conversions for the MCP records, including whole lists
 * of log lines.
 */
#include "records/mcp.hpp"

#include "json/record.hpp"

namespace tessivar::records {

nlohmann::json log_line_value(const LogLine& line) { return json::to_value(line); }

}  // namespace tessivar::records

TESSIVAR_JSON_DEFINE(tessivar::records::McpServerConfig);
TESSIVAR_JSON_DEFINE(tessivar::records::McpFile);
TESSIVAR_JSON_DEFINE(tessivar::records::LogLine);
TESSIVAR_JSON_DEFINE(std::vector<tessivar::records::LogLine>);
