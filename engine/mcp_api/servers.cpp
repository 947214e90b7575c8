// The routes that show and change the configured servers: the list, the
// save, the enable switch and the import. Each change reads, changes and
// writes mcp.json under the manager's file lock, so overlapping changes
// never lose one another's edits, and applies the file after the lock.
#include "mcp_api/mcp_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/readers.hpp"
#include "api/http/router.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"
#include "mcp/manager.hpp"
#include "mcp/registry.hpp"
#include "records/api/common.hpp"
#include "records/api/mcp.hpp"

#include <utility>

namespace tessivar::mcp_api {

namespace asio = boost::asio;

namespace {

using records::api::ImportReply;
using records::api::McpServerList;
using records::api::McpServerView;
using records::api::McpToolView;

constexpr std::string_view kSingleServer =
    "This looks like a single server. Wrap it with a name: { \"my-server\": { \u2026 } }";

// The record's state as it is now, read under its state lock.
void copy_state(McpServerView& view, const mcp::McpServer& record) {
  record.state.with([&](const mcp::McpServer::State& s) {
    view.status = std::string(mcp::state_text(s.status));
    view.error = s.error;
    view.pid = s.pid;
    view.started_at = s.started_at;
    view.server_name = s.server_name;
    view.server_version = s.server_version;
    view.tools.clear();
    for (const mcp::McpTool& tool : s.tools) view.tools.push_back({tool.name, tool.description, tool.input_schema});
  });
}

// An entry of the file: "disabled" whatever runs under its name, the held
// record's state, else "stopped".
McpServerView entry_view(const std::string& name, const records::McpServerConfig& entry,
                         const mcp::ServerTable& table) {
  McpServerView view{.name = name, .config = entry, .status = "stopped"};
  if (entry.disabled) {
    view.status = "disabled";
    return view;
  }
  if (auto held = table.find(name); held != table.end()) copy_state(view, *held->second);
  return view;
}

bool peeks(const std::optional<std::string>& peek) { return peek && (*peek == "1" || *peek == "true"); }

asio::awaitable<api::Reply> list_servers(api::AppState& state, const api::Caller&, api::Request& req) {
  auto query = api::read_query(req, {"peek"});
  if (!query) co_return std::move(query).error();
  mcp::McpManager& manager = *state.mcp;
  if (!peeks(query->get("peek"))) co_await manager.ensure_started();

  McpServerList list{.path = utf8::path_text(manager.config_path)};
  {
    auto table = co_await manager.lock_table();
    if (!table) co_return api::internal_error();
    auto file = mcp::load_mcp_file(manager.config_path);
    if (file) {
      for (const auto& [name, entry] : file->mcp_servers) list.servers.push_back(entry_view(name, entry, *table));
    } else {
      // What runs still shows, with the entries it was started from.
      list.error = std::move(file).error();
      for (const auto& [name, record] : *table) {
        McpServerView view{.name = name, .config = record->config};
        copy_state(view, *record);
        list.servers.push_back(std::move(view));
      }
    }
  }
  co_return compact_reply(json::write_compact(list));
}

void normalise(records::McpServerConfig& config) {
  config.command = std::string(utf8::trim_space(config.command));
  std::erase_if(config.env, [](const auto& var) { return utf8::trim_space(var.first).empty(); });
}

// The read, change and write of a save; nothing when it is written.
Status<std::string> save_entry(mcp::McpManager& manager, const std::string& name,
                               const std::optional<std::string>& original, records::McpServerConfig config) {
  auto file = mcp::load_mcp_file(manager.config_path);
  if (!file) return Err(std::move(file).error());
  const bool in_place = original && *original == name;
  if (!in_place && file->mcp_servers.contains(name)) return Err("A server named '" + name + "' already exists.");
  if (original && !in_place) {
    file->mcp_servers.erase(*original);
    manager.rename_log(*original, name);
  }
  normalise(config);
  file->mcp_servers.insert_or_assign(name, std::move(config));
  return mcp::save_mcp_file(manager.config_path, *file);
}

asio::awaitable<api::Reply> save_server(api::AppState& state, const api::Caller&, api::Request&,
                                        records::api::SaveBody body) {
  const std::string name(utf8::trim_space(body.name));
  if (auto refused = mcp::check_server_name(name)) co_return change_reply(Err(std::move(*refused)));
  mcp::McpManager& manager = *state.mcp;
  {
    runtime::Permit file_lock = co_await manager.file_lock.acquire();
    if (!file_lock) co_return api::internal_error();
    auto saved = save_entry(manager, name, body.original_name, std::move(body.config));
    if (!saved) co_return change_reply(saved);
  }
  co_return change_reply(co_await manager.apply(name));
}

Status<std::string> switch_entry(mcp::McpManager& manager, const std::string& name, bool enabled) {
  auto file = mcp::load_mcp_file(manager.config_path);
  if (!file) return Err(std::move(file).error());
  auto entry = file->mcp_servers.find(name);
  if (entry == file->mcp_servers.end()) return Err(std::string("Server not found."));
  entry->second.disabled = !enabled;
  return mcp::save_mcp_file(manager.config_path, *file);
}

asio::awaitable<api::Reply> set_server_enabled(api::AppState& state, const api::Caller&, api::Request& req,
                                               records::api::EnabledBody body) {
  mcp::McpManager& manager = *state.mcp;
  {
    runtime::Permit file_lock = co_await manager.file_lock.acquire();
    if (!file_lock) co_return api::internal_error();
    auto switched = switch_entry(manager, std::string(req.param("name")), body.enabled);
    if (!switched) co_return change_reply(switched);
  }
  co_return change_reply(co_await manager.apply(std::nullopt));
}

// The object of servers in a pasted text, or why there is none.
Result<nlohmann::json, std::string> pasted_servers(std::string_view text) {
  auto pasted = json::parse(utf8::trim_space(text));
  if (!pasted) return Err("Not valid JSON: " + pasted.error().text());
  nlohmann::json servers = std::move(*pasted);
  if (servers.is_object()) {
    if (auto it = servers.find("mcpServers"); it != servers.end()) {
      servers = std::move(*it);
    } else if (auto alt = servers.find("servers"); alt != servers.end()) {
      servers = std::move(*alt);
    }
  }
  if (!servers.is_object()) return Err(std::string("Expected an object of servers."));
  if (servers.contains("command")) return Err(std::string(kSingleServer));
  return servers;
}

// Adds every entry with a free, valid name; nothing is written when one
// entry does not read or none is added. The reply, and whether it wrote.
Result<std::pair<ImportReply, bool>, std::string> import_entries(mcp::McpManager& manager,
                                                                 const nlohmann::json& servers) {
  auto file = mcp::load_mcp_file(manager.config_path);
  if (!file) return Err(std::move(file).error());
  ImportReply reply;
  for (const auto& [name, value] : servers.items()) {
    auto entry = json::read_value<records::McpServerConfig>(value);
    if (!entry) return Err("'" + name + "': " + entry.error().text());
    if (mcp::check_server_name(name) || file->mcp_servers.contains(name)) {
      reply.skipped.push_back(name);
      continue;
    }
    file->mcp_servers.emplace(name, std::move(*entry));
    reply.added.push_back(name);
  }
  if (reply.added.empty()) return std::pair{std::move(reply), false};
  auto saved = mcp::save_mcp_file(manager.config_path, *file);
  if (!saved) return Err(std::move(saved).error());
  return std::pair{std::move(reply), true};
}

asio::awaitable<api::Reply> import_servers(api::AppState& state, const api::Caller&, api::Request&,
                                           records::api::ImportBody body) {
  auto servers = pasted_servers(body.json);
  if (!servers) co_return change_reply(Err(std::move(servers).error()));
  mcp::McpManager& manager = *state.mcp;
  std::optional<std::pair<ImportReply, bool>> imported;
  {
    runtime::Permit file_lock = co_await manager.file_lock.acquire();
    if (!file_lock) co_return api::internal_error();
    auto done = import_entries(manager, *servers);
    if (!done) co_return change_reply(Err(std::move(done).error()));
    imported = std::move(*done);
  }
  if (imported->second) {
    auto applied = co_await manager.apply(std::nullopt);
    if (!applied) co_return change_reply(applied);
  }
  co_return compact_reply(json::write_compact(imported->first));
}

}  // namespace

void register_server_routes(api::Router& r) {
  r.get("/engine/v1/mcp/servers", list_servers);
  r.post("/engine/v1/mcp/servers", save_server);
  r.post("/engine/v1/mcp/servers/{name}/enabled", set_server_enabled);
  r.post("/engine/v1/mcp/import", import_servers);
}

}  // namespace tessivar::mcp_api
