// mcp_api: the routes through which the apps drive the MCP servers: reload
// and restart, each server's log, and the list, save, enable and import of
// the configured servers. Every route that changes the servers'
// configuration or run answers through change_reply.
#pragma once

#include "api/fwd.hpp"
#include "base/failure.hpp"
#include "base/result.hpp"

#include <string>

namespace tessivar::mcp_api {

// 200 {"ok":true}, or 400 "mcp_failed" with the failing step's sentence.
api::Reply change_reply(const Status<Failure>& outcome);
// A change refused before mcp.json is read (a bad name, a bad paste).
Err<Failure> change_refused(std::string message);

void register_routes(api::Router& router);
// The tool list, the tool call and the delete of a server; register_routes
// calls it.
void register_tool_routes(api::Router& router);
// The list, save, enable and import routes; register_routes calls it.
void register_server_routes(api::Router& router);

}  // namespace tessivar::mcp_api
