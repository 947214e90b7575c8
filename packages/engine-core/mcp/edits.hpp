// mcp edits: what the page's routes do to mcp.json and how they show it,
// as plain steps: the list's view of an entry or a held record, and the
// read-change-write of a save, an enable switch and an import. The routes
// run the writes under the manager's file lock and apply afterwards.
#pragma once

#include "base/result.hpp"
#include "mcp/manager.hpp"
#include "records/api/mcp.hpp"
#include "records/mcp.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::mcp {

// An entry of the file: "disabled" whatever runs under its name, the held
// record's state, else "stopped" with no state.
records::api::McpServerView entry_view(const std::string& name, const records::McpServerConfig& entry,
                                       const ServerTable& table);
// A held record with the entry it was started from.
records::api::McpServerView held_view(const std::string& name, const McpServer& record);

// Saves `config` (command trimmed, blank env names dropped) under the
// trimmed, checked `name`; a different `original` is a rename, which moves
// that name's log. The sentence of the step that refused.
Status<std::string> save_entry(McpManager& manager, const std::string& name,
                               const std::optional<std::string>& original, records::McpServerConfig config);

// Sets the entry's `disabled` to the opposite of `enabled` and rewrites the
// file, also when nothing changed.
Status<std::string> switch_entry(const std::filesystem::path& file, const std::string& name, bool enabled);

// The object of servers in a pasted text: its "mcpServers", else its
// "servers", else itself; or why there is none.
Result<nlohmann::json, std::string> pasted_servers(std::string_view text);

struct ImportOutcome {
  records::api::ImportReply reply;
  bool written = false;  // nothing is written when nothing is added
};
// Adds every entry with a valid name the file does not hold, as pasted; one
// entry that does not read fails the whole import.
Result<ImportOutcome, std::string> import_entries(const std::filesystem::path& file, const nlohmann::json& servers);

}  // namespace tessivar::mcp
