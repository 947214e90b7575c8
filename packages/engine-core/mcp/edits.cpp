/*
 * Builds the server views and the edits of the server file. The edit functions change nothing when
 * called: each returns a closure that works on the file it is later given and answers with kWrite,
 * kKeep or an error text. An import takes two steps, pasted_servers to unwrap the pasted text and
 * import_entries to merge the result. Views start from an entry's configuration and take live
 * state from a held record through copy_state.
 */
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
  // All fields are copied under one hold of the lock, so a status is never paired with the pid or
  // error of another moment.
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
  // Only variables with a blank name go; the names that stay are not trimmed.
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

FileChange save_entry(McpManager& manager, std::string name, std::optional<std::string> original,
                      records::McpServerConfig config) {
  // The closure keeps a reference to `manager`, which must outlive it, and moves `config` into the
  // file, so it is good for one run.
  return [&manager, name = std::move(name), original = std::move(original),
          config = std::move(config)](records::McpFile& file) mutable -> Result<Edited, std::string> {
    // Saving under the same name replaces the entry and skips the duplicate test. With no
    // `original` the entry is new, so a taken name is refused.
    const bool in_place = original && *original == name;
    // Refused before anything is removed or moved.
    if (!in_place && file.mcp_servers.contains(name)) return Err("A server named '" + name + "' already exists.");
    if (original && !in_place) {
      file.mcp_servers.erase(*original);
      manager.rename_log(*original, name);
    }
    normalise(config);
    file.mcp_servers.insert_or_assign(name, std::move(config));
    return Edited::kWrite;
  };
}

FileChange switch_entry(std::string name, bool enabled) {
  return [name = std::move(name), enabled](records::McpFile& file) -> Result<Edited, std::string> {
    auto entry = file.mcp_servers.find(name);
    // An unknown name is an error rather than a new entry, and the file is left as it was.
    if (entry == file.mcp_servers.end()) return Err(std::string("Server not found."));
    entry->second.disabled = !enabled;
    return Edited::kWrite;
  };
}

FileChange remove_entry(std::string name) {
  return [name = std::move(name)](records::McpFile& file) -> Result<Edited, std::string> {
    file.mcp_servers.erase(name);
    return Edited::kWrite;
  };
}

Result<nlohmann::json, std::string> pasted_servers(std::string_view text) {
  auto pasted = json::parse(utf8::trim_space(text));
  if (!pasted) return Err("Not valid JSON: " + pasted.error().text());
  nlohmann::json servers = std::move(*pasted);
  if (servers.is_object()) {
    if (auto it = servers.find("mcpServers"); it != servers.end()) {
      // Moved into a value of its own first, because the member lives inside the object being
      // replaced.
      servers = nlohmann::json(std::move(*it));
    } else if (auto alt = servers.find("servers"); alt != servers.end()) {
      servers = nlohmann::json(std::move(*alt));
    }
  }
  if (!servers.is_object()) return Err(std::string("Expected an object of servers."));
  // Otherwise { "command": "x" } would be taken for a server named "command".
  if (servers.contains("command")) return Err(std::string(kSingleServer));
  return servers;
}

FileChange import_entries(nlohmann::json servers, records::api::ImportReply& reply) {
  return [servers = std::move(servers), &reply](records::McpFile& file) -> Result<Edited, std::string> {
    records::api::ImportReply outcome;
    // The object's members come in byte order of their names.
    for (const auto& [name, value] : servers.items()) {
      // Read before the name is looked at, so an entry that would be skipped still fails the
      // import if it does not read.
      auto entry = json::read_value<records::McpServerConfig>(value);
      if (!entry) return Err("'" + name + "': " + entry.error().text());
      if (check_server_name(name) || file.mcp_servers.contains(name)) {
        outcome.skipped.push_back(name);
        continue;
      }
      file.mcp_servers.emplace(name, std::move(*entry));
      outcome.added.push_back(name);
    }
    // Taken before `outcome` is moved from. `reply` is set only once every entry has read, and
    // lists skipped names even when nothing is added.
    const bool added = !outcome.added.empty();
    reply = std::move(outcome);
    return added ? Edited::kWrite : Edited::kKeep;
  };
}

}  // namespace tessivar::mcp
