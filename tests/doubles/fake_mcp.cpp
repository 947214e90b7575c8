/*
 * Gives tests the program's path, taken from the TESSIVAR_FAKE_MCP_PROGRAM macro.
 */
#include "doubles/fake_mcp.hpp"

namespace tessivar::doubles {

std::filesystem::path fake_mcp_program() { return TESSIVAR_FAKE_MCP_PROGRAM; }

}  // namespace tessivar::doubles
