// mcp start: one process start of a configured server. Owns the readable
// "Starting:" line, the resolution of the command to a program file, the
// child's environment and working folder, the creation, and the companion
// tasks that serve the process for the rest of its life. A start never
// fails as a call: the returned record says "error" and why.
#pragma once

#include "base/result.hpp"
#include "records/mcp.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tessivar::mcp {

class McpManager;
class McpServer;

// Creates the record and, unless the start fails at once, the child and its
// tasks; never suspends. Called by the synchronisation with the table held.
std::shared_ptr<McpServer> start_server(const std::shared_ptr<McpManager>& manager, const std::string& name,
                                        records::McpServerConfig config);

// A start refused before any process is created: the "Starting:" line and
// `sentence` in the log, the record in "error" with its exit signal raised.
std::shared_ptr<McpServer> refuse_start(McpManager& manager, const std::string& name, records::McpServerConfig config,
                                        std::string sentence);

// The command and its arguments as the log shows them: an argument holding
// a space in double quotes, then the env names (never their values).
std::string display_line(const records::McpServerConfig& config);

// The program file for a trimmed command. One holding "/" is a path,
// relative to the engine's current folder; a bare name is searched in the
// entry's "PATH", else the engine's, absolute folders only. The sentence
// for the log when there is none.
Result<std::filesystem::path, std::string> resolve_command(std::string_view command,
                                                           const std::map<std::string, std::string>& env);

// The child's folder: the trimmed cwd, else USERPROFILE, HOME, ".".
std::filesystem::path working_folder(const records::McpServerConfig& config);

}  // namespace tessivar::mcp
