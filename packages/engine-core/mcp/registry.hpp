// mcp registry: mcp.json, the file in the home root where the user's MCP
// servers are configured. Owns its reading (with the sentences the routes
// and the logs show), its writing (pretty, atomic, 0600: entries carry env
// values such as API keys) and the rule for server names. The file is never
// set aside: every writer reads it first and refuses while it cannot be read.
#pragma once

#include "base/result.hpp"
#include "records/mcp.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::mcp {

// The home root's mcp.json, whatever the location file says.
std::filesystem::path registry_path();

// The registry, empty when the file (or a folder above it) is missing or
// holds only white space; else the sentence that says why it cannot be used.
Result<records::McpFile, std::string> load_mcp_file(const std::filesystem::path& file);

// Replaces the file through mcp.json.tmp; the sentence names the failed step.
Status<std::string> save_mcp_file(const std::filesystem::path& file, const records::McpFile& registry);

// The message for a name the save and import routes refuse, else nothing.
std::optional<std::string> check_server_name(std::string_view name);

}  // namespace tessivar::mcp
