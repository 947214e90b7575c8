// mcp/tools: a server's tools as the engine keeps and shows them. Reads one
// tools/list page into McpTool records, and builds the combined tool list of
// the running servers: its entries, their order and their JSON form.
#pragma once

#include "mcp/server.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::mcp {

struct McpToolEntry {
  std::string server;
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> input_schema;
  std::optional<std::string> project_folder;  // from the server's entry
};

// A listing stops after this many pages, dropping a cursor still left.
inline constexpr std::size_t kMaxToolPages = 20;

struct ToolsPage {
  std::vector<McpTool> tools;         // in the page's order, duplicates kept
  std::optional<std::string> cursor;  // the next page's, when one is asked for
};

// One tools/list result: elements that are not objects with a string "name"
// are skipped; a result that is no object has no tools and no cursor.
ToolsPage read_tools_page(const nlohmann::json& result);

// The entries of one running server: its "projectFolder" member when that is
// a string (`extra` is the entry's other members), on every tool.
void add_entries(std::vector<McpToolEntry>& out, const std::string& server, const std::vector<McpTool>& tools,
                 const nlohmann::json::object_t& extra);

// By server, then tool name, compared by code points (UTF-8 byte order is
// code-point order); stable, so a server's duplicates keep its order.
void sort_entries(std::vector<McpToolEntry>& entries);

// An entry as the tool list shows it: members in name order, absent ones left
// out rather than null.
nlohmann::json entry_value(const McpToolEntry& entry);

}  // namespace tessivar::mcp
