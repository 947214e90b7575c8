// The routes that show and change the configured servers: the list, the
// save, the enable switch and the import. Each change reads, changes and
// writes mcp.json under the manager's file lock, so overlapping changes
// never lose one another's edits, and applies the file after the lock.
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

  records::api::McpServerList list{.path = utf8::path_text(manager.config_path)};
  {
    auto table = co_await manager.lock_table();
    if (!table) co_return api::internal_error();
    auto file = mcp::load_mcp_file(manager.config_path);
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
  if (auto refused = mcp::check_server_name(name)) co_return change_reply(Err(std::move(*refused)));
  mcp::McpManager& manager = *state.mcp;
  {
    runtime::Permit file_lock = co_await manager.file_lock.acquire();
    if (!file_lock) co_return api::internal_error();
    auto saved = mcp::save_entry(manager, name, body.original_name, std::move(body.config));
    if (!saved) co_return change_reply(saved);
  }
  co_return change_reply(co_await manager.apply(name));
}

asio::awaitable<api::Reply> set_server_enabled(api::AppState& state, const api::Caller&, api::Request& req,
                                               records::api::EnabledBody body) {
  mcp::McpManager& manager = *state.mcp;
  {
    runtime::Permit file_lock = co_await manager.file_lock.acquire();
    if (!file_lock) co_return api::internal_error();
    auto switched = mcp::switch_entry(manager.config_path, std::string(req.param("name")), body.enabled);
    if (!switched) co_return change_reply(switched);
  }
  co_return change_reply(co_await manager.apply(std::nullopt));
}

asio::awaitable<api::Reply> import_servers(api::AppState& state, const api::Caller&, api::Request&,
                                           records::api::ImportBody body) {
  auto servers = mcp::pasted_servers(body.json);
  if (!servers) co_return change_reply(Err(std::move(servers).error()));
  mcp::McpManager& manager = *state.mcp;
  std::optional<mcp::ImportOutcome> imported;
  {
    runtime::Permit file_lock = co_await manager.file_lock.acquire();
    if (!file_lock) co_return api::internal_error();
    auto done = mcp::import_entries(manager.config_path, *servers);
    if (!done) co_return change_reply(Err(std::move(done).error()));
    imported = std::move(*done);
  }
  if (imported->written) {
    auto applied = co_await manager.apply(std::nullopt);
    if (!applied) co_return change_reply(applied);
  }
  co_return api::json_text_reply(200, json::write_compact(imported->reply));
}

}  // namespace

void register_server_routes(api::Router& r) {
  r.get("/engine/v1/mcp/servers", list_servers);
  r.post("/engine/v1/mcp/servers", save_server);
  r.post("/engine/v1/mcp/servers/{name}/enabled", set_server_enabled);
  r.post("/engine/v1/mcp/import", import_servers);
}

}  // namespace tessivar::mcp_api
