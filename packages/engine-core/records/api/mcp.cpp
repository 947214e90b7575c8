/*
 * Defines the JSON side of the five types mcp.hpp declares; McpToolView and McpServerView, nested
 * under McpServerList, have no line.
 */
#include "records/api/mcp.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::CallBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::ImportBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::SaveBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::McpServerList);
TESSIVAR_JSON_DEFINE(tessivar::records::api::ImportReply);
