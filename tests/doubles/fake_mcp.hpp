// doubles/fake_mcp: the fake MCP server program (built from
// doubles/fake_mcp/main.cpp) and the variables of an entry's "env" that
// drive it. Each is optional:
//   FAKE_MCP_EXIT_CODE      exit with this code: at once, or after
//   FAKE_MCP_EXIT_AFTER_MS  this many milliseconds while reading on
//   FAKE_MCP_IGNORE_EOF     any value: keep running after the input ends
//   FAKE_MCP_GRANDCHILD     start a process that sleeps until killed and
//                           append its pid to this file
//   FAKE_MCP_DETACHED       the same, in a session of its own (outside the
//                           server's process group)
//   FAKE_MCP_DETACHED_LIFE_MS  that process ends by itself after this long
//   FAKE_MCP_STDERR         raw bytes written to standard error at start
//   FAKE_MCP_STDOUT         raw bytes written to standard output at start
//   FAKE_MCP_FLOOD_STDERR   one line of this many bytes on standard error
//   FAKE_MCP_FLOOD_STDOUT   the same on standard output
//   FAKE_MCP_RECORD         every line received is appended to this file
//   FAKE_MCP_STARTS         each start appends {"argv","cwd","env","pid"}
//   FAKE_MCP_EVENTS         "input ended" is appended when the input ends
//   FAKE_MCP_PROTOCOL       any value: answer the MCP requests, as the
//                           FAKE_MCP_* variables of doubles/fake_mcp/protocol.hpp
//                           script it (without it, nothing is answered)
#pragma once

#include <filesystem>

namespace tessivar::doubles {

std::filesystem::path fake_mcp_program();

}  // namespace tessivar::doubles
