// mcp edits: what the page's routes do to mcp.json and how they show it,
// as plain steps: the list's view of an entry or a held record, and the
// changes of a save, an enable switch, an import and a removal, each handed
// to McpManager::edit_file, which reads, changes and writes the file.
#pragma once

#include "base/result.hpp"
#include "mcp/manager.hpp"
#include "records/api/mcp.hpp"
#include "records/mcp.hpp"

#include <nlohmann/json.hpp>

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
// that name's log. Refused when another entry has the name.
FileChange save_entry(McpManager& manager, std::string name, std::optional<std::string> original,
                      records::McpServerConfig config);

// Sets the entry's `disabled` to the opposite of `enabled` and rewrites the
// file, also when nothing changed.
FileChange switch_entry(std::string name, bool enabled);

// Removes the entry and rewrites the file; an unknown name is no failure.
FileChange remove_entry(std::string name);

// The object of servers in a pasted text: its "mcpServers", else its
// "servers", else itself; or why there is none.
Result<nlohmann::json, std::string> pasted_servers(std::string_view text);

// Adds every entry with a valid name the file does not hold, as pasted, and
// names each in `reply` (which must outlive the change); one entry that
// does not read fails the whole import. Nothing is written when nothing is
// added.
FileChange import_entries(nlohmann::json servers, records::api::ImportReply& reply);

}  // namespace tessivar::mcp
