// The MCP routes that reach the servers' tools, and the delete of a server:
// GET /engine/v1/mcp/tools, POST /engine/v1/mcp/call and
// DELETE /engine/v1/mcp/servers/{name}.
#include "mcp_api/mcp_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "mcp/edits.hpp"
#include "mcp/manager.hpp"
#include "records/api/mcp.hpp"
#include "runtime/lifecycle.hpp"

#include <utility>

namespace tessivar::mcp_api {

namespace asio = boost::asio;

namespace {

asio::awaitable<api::Reply> list_tools(api::AppState& state, const api::Caller&, api::Request&) {
  nlohmann::json tools = nlohmann::json::array();
  for (const auto& entry : co_await state.mcp->list_tools()) tools.push_back(mcp::entry_value(entry));
  co_return api::json_reply(nlohmann::json{{"tools", std::move(tools)}});
}

// A call may take minutes: it counts as a running job throughout, so the
// engine does not stop for idleness under it.
asio::awaitable<api::Reply> call_tool(api::AppState& state, const api::Caller&, api::Request&,
                                      records::api::CallBody body) {
  runtime::ActivityGuard job(state.lifecycle, runtime::ActivityGuard::Kind::Job);
  auto outcome = co_await state.mcp->call_tool(std::move(body.server), std::move(body.tool), std::move(body.arguments));
  // Every kind answers 502 under the failure's code: not enabled, not
  // running, the server's own error, and a cancelled wait (whose caller is
  // gone) alike.
  if (!outcome) co_return api::error_owned(502, outcome.error().code, std::move(outcome).error().message);
  co_return api::json_reply(*outcome);
}

// Removes the entry, applies the file without it, and only then forgets the
// server's log: a failed apply keeps the log of a server that may still run.
asio::awaitable<api::Reply> delete_server(api::AppState& state, const api::Caller&, api::Request& req) {
  const std::string name(req.param("name"));
  auto removed = co_await state.mcp->edit_file(mcp::remove_entry(name));
  if (removed) state.mcp->clear_log(name);
  co_return change_reply(removed);
}

}  // namespace

void register_tool_routes(api::Router& r) {
  r.get("/engine/v1/mcp/tools", list_tools);
  // A client that leaves cancels the call's wait; its pending entry goes too.
  r.post("/engine/v1/mcp/call", call_tool).cancel_on_disconnect();
  r.del("/engine/v1/mcp/servers/{name}", delete_server);
}

}  // namespace tessivar::mcp_api
