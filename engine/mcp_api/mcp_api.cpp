#include "mcp_api/mcp_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "json/instances.hpp"
#include "mcp/manager.hpp"

namespace tessivar::mcp_api {

namespace asio = boost::asio;

namespace {

// The reload: every enabled entry of mcp.json runs afterwards, unless it
// was held already with the same entry.
asio::awaitable<api::Reply> reload(api::AppState& state, const api::Caller&, api::Request&) {
  state.mcp->started.store(true);
  co_return change_reply(co_await state.mcp->sync(std::nullopt));
}

// The name is not held to the name rule: whatever the table holds under it
// is stopped, and started again while its entry is enabled.
asio::awaitable<api::Reply> restart_server(api::AppState& state, const api::Caller&, api::Request& req) {
  state.mcp->started.store(true);
  co_return change_reply(co_await state.mcp->sync(std::string(req.param("name"))));
}

// The lines in their own member order (ts, stream, text), oldest first.
asio::awaitable<api::Reply> server_logs(api::AppState& state, const api::Caller&, api::Request& req) {
  co_return api::json_text_reply(200, json::write_compact(state.mcp->log_lines(req.param("name"))));
}

asio::awaitable<api::Reply> clear_server_logs(api::AppState& state, const api::Caller&, api::Request& req) {
  state.mcp->clear_log(req.param("name"));
  co_return change_reply(Ok{});
}

}  // namespace

// Every kind answers 400: the page shows the sentence beside the form.
api::Reply change_reply(const Status<Failure>& outcome) {
  if (!outcome) return api::error_owned(400, outcome.error().code, outcome.error().message);
  return api::json_reply(nlohmann::json{{"ok", true}});
}

Err<Failure> change_refused(std::string message) {
  return Err(Failure{FailureKind::invalid, std::string(mcp::kChangeFailed), std::move(message)});
}

void register_routes(api::Router& r) {
  r.post("/engine/v1/mcp/reload", reload);
  r.post("/engine/v1/mcp/servers/{name}/restart", restart_server);
  r.get("/engine/v1/mcp/servers/{name}/logs", server_logs);
  r.del("/engine/v1/mcp/servers/{name}/logs", clear_server_logs);
  register_tool_routes(r);
  register_server_routes(r);
}

}  // namespace tessivar::mcp_api
