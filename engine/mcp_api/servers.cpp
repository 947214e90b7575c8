// The routes that show and change the configured servers: the list, the
// save, the enable switch and the import. Each change is one edit of
// mcp.json through the manager, which applies the file after it.
#include "mcp_api/mcp_api.hpp"

#include "api/app_state.hpp"
#include "api/http/access.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/readers.hpp"
#include "api/http/router.hpp"
#include "base/utf8.hpp"
#include "mcp/edits.hpp"
#include "mcp/manager.hpp"
#include "mcp/registry.hpp"
#include "records/api/common.hpp"
#include "records/api/mcp.hpp"

#include <utility>

namespace tessivar::mcp_api {

namespace asio = boost::asio;

namespace {

bool peeks(const std::optional<std::string>& peek) { return peek && (*peek == "1" || *peek == "true"); }

// What an app other than the hub sees of an entry's env: the names, each
// value hidden (they are mostly API keys).
constexpr std::string_view kHiddenValue = "\u2022\u2022\u2022";

void hide_env_values(records::api::McpServerList& list) {
  for (auto& server : list.servers) {
    for (auto& [name, value] : server.config.env) value = kHiddenValue;
  }
}

asio::awaitable<api::Reply> list_servers(api::AppState& state, const api::Caller& caller, api::Request& req) {
  auto query = api::read_query(req, {"peek"});
  if (!query) co_return std::move(query).error();
  mcp::McpManager& manager = *state.mcp;
  if (!peeks(query->get("peek"))) co_await manager.ensure_started();

  records::api::McpServerList list{.path = utf8::path_text(manager.config_file())};
  {
    auto table = co_await manager.lock_table();
    if (!table) co_return api::internal_error();
    auto file = co_await manager.read_file();
    if (file) {
      for (const auto& [name, entry] : file->mcp_servers) list.servers.push_back(mcp::entry_view(name, entry, *table));
    } else {
      // What runs still shows, with the entries it was started from.
      list.error = std::move(file).error();
      for (const auto& [name, record] : *table) list.servers.push_back(mcp::held_view(name, *record));
    }
  }
  if (!api::is_hub(caller)) hide_env_values(list);
  co_return api::json_text_reply(200, json::write_compact(list));
}

asio::awaitable<api::Reply> save_server(api::AppState& state, const api::Caller&, api::Request&,
                                        records::api::SaveBody body) {
  const std::string name(utf8::trim_space(body.name));
  // Before the file is read: a bad name is reported even while it is broken.
  if (auto refused = mcp::check_server_name(name)) co_return change_reply(change_refused(std::move(*refused)));
  mcp::McpManager& manager = *state.mcp;
  co_return change_reply(co_await manager.edit_file(
      mcp::save_entry(manager, name, std::move(body.original_name), std::move(body.config)), name));
}

asio::awaitable<api::Reply> set_server_enabled(api::AppState& state, const api::Caller&, api::Request& req,
                                               records::api::EnabledBody body) {
  co_return change_reply(
      co_await state.mcp->edit_file(mcp::switch_entry(std::string(req.param("name")), body.enabled)));
}

asio::awaitable<api::Reply> import_servers(api::AppState& state, const api::Caller&, api::Request&,
                                           records::api::ImportBody body) {
  auto servers = mcp::pasted_servers(body.json);
  if (!servers) co_return change_reply(change_refused(std::move(servers).error()));
  records::api::ImportReply imported;
  auto edited = co_await state.mcp->edit_file(mcp::import_entries(std::move(*servers), imported));
  if (!edited) co_return change_reply(edited);
  co_return api::json_text_reply(200, json::write_compact(imported));
}

}  // namespace

void register_server_routes(api::Router& r) {
  r.get("/engine/v1/mcp/servers", list_servers);
  r.post("/engine/v1/mcp/servers", save_server);
  r.post("/engine/v1/mcp/servers/{name}/enabled", set_server_enabled);
  r.post("/engine/v1/mcp/import", import_servers);
}

}  // namespace tessivar::mcp_api
