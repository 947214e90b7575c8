#include "mcp/edits.hpp"

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "mcp/registry.hpp"
#include "mcp/server.hpp"

#include <utility>

namespace tessivar::mcp {

namespace {

using records::api::McpServerView;

constexpr std::string_view kSingleServer =
    "This looks like a single server. Wrap it with a name: { \"my-server\": { \u2026 } }";

// The record's state as it is now, read under its state lock.
void copy_state(McpServerView& view, const McpServer& record) {
  record.state.with([&](const McpServer::State& s) {
    view.status = std::string(state_text(s.status));
    view.error = s.error;
    view.pid = s.pid;
    view.started_at = s.started_at;
    view.server_name = s.server_name;
    view.server_version = s.server_version;
    view.tools = s.tools;
  });
}

void normalise(records::McpServerConfig& config) {
  config.command = std::string(utf8::trim_space(config.command));
  std::erase_if(config.env, [](const auto& var) { return utf8::trim_space(var.first).empty(); });
}

}  // namespace

McpServerView entry_view(const std::string& name, const records::McpServerConfig& entry, const ServerTable& table) {
  McpServerView view{.name = name, .config = entry, .status = "stopped"};
  if (entry.disabled) {
    view.status = "disabled";
    return view;
  }
  if (auto held = table.find(name); held != table.end()) copy_state(view, *held->second);
  return view;
}

McpServerView held_view(const std::string& name, const McpServer& record) {
  McpServerView view{.name = name, .config = record.config};
  copy_state(view, record);
  return view;
}

Status<std::string> save_entry(McpManager& manager, const std::string& name,
                               const std::optional<std::string>& original, records::McpServerConfig config) {
  auto file = load_mcp_file(manager.config_path);
  if (!file) return Err(std::move(file).error());
  const bool in_place = original && *original == name;
  // Refused before anything is removed or moved.
  if (!in_place && file->mcp_servers.contains(name)) return Err("A server named '" + name + "' already exists.");
  if (original && !in_place) {
    file->mcp_servers.erase(*original);
    manager.rename_log(*original, name);
  }
  normalise(config);
  file->mcp_servers.insert_or_assign(name, std::move(config));
  return save_mcp_file(manager.config_path, *file);
}

Status<std::string> switch_entry(const std::filesystem::path& file_path, const std::string& name, bool enabled) {
  auto file = load_mcp_file(file_path);
  if (!file) return Err(std::move(file).error());
  auto entry = file->mcp_servers.find(name);
  if (entry == file->mcp_servers.end()) return Err(std::string("Server not found."));
  entry->second.disabled = !enabled;
  return save_mcp_file(file_path, *file);
}

Result<nlohmann::json, std::string> pasted_servers(std::string_view text) {
  auto pasted = json::parse(utf8::trim_space(text));
  if (!pasted) return Err("Not valid JSON: " + pasted.error().text());
  nlohmann::json servers = std::move(*pasted);
  if (servers.is_object()) {
    if (auto it = servers.find("mcpServers"); it != servers.end()) {
      servers = nlohmann::json(std::move(*it));
    } else if (auto alt = servers.find("servers"); alt != servers.end()) {
      servers = nlohmann::json(std::move(*alt));
    }
  }
  if (!servers.is_object()) return Err(std::string("Expected an object of servers."));
  if (servers.contains("command")) return Err(std::string(kSingleServer));
  return servers;
}

Result<ImportOutcome, std::string> import_entries(const std::filesystem::path& file_path,
                                                  const nlohmann::json& servers) {
  auto file = load_mcp_file(file_path);
  if (!file) return Err(std::move(file).error());
  ImportOutcome outcome;
  // The object's members come in byte order of their names.
  for (const auto& [name, value] : servers.items()) {
    auto entry = json::read_value<records::McpServerConfig>(value);
    if (!entry) return Err("'" + name + "': " + entry.error().text());
    if (check_server_name(name) || file->mcp_servers.contains(name)) {
      outcome.reply.skipped.push_back(name);
      continue;
    }
    file->mcp_servers.emplace(name, std::move(*entry));
    outcome.reply.added.push_back(name);
  }
  if (outcome.reply.added.empty()) return outcome;
  auto saved = save_mcp_file(file_path, *file);
  if (!saved) return Err(std::move(saved).error());
  outcome.written = true;
  return outcome;
}

}  // namespace tessivar::mcp
