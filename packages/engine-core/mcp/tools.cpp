/*
 * Turns a server's tools/list result into records, gathers the records of several servers into one
 * list and writes each entry back as JSON. Nothing here keeps state: add_entries appends to the
 * caller's vector, so it can run once per server, and sort_entries has to come after the last of
 * those calls for the list to be in order.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <tuple>

namespace tessivar::mcp {

ToolsPage read_tools_page(const nlohmann::json& result) {
  ToolsPage page;
  if (!result.is_object()) return page;
  if (auto tools = result.find("tools"); tools != result.end() && tools->is_array()) {
    for (const auto& element : *tools) {
      if (!element.is_object()) continue;
      auto name = element.find("name");
      if (name == element.end() || !name->is_string()) continue;
      McpTool tool{name->get<std::string>(), std::nullopt, std::nullopt};
      if (auto d = element.find("description"); d != element.end() && d->is_string())
        tool.description = d->get<std::string>();
      // Copied whatever its type, so an explicit null is a schema that is present. A description
      // of another type is dropped instead, and the tool stays.
      if (auto s = element.find("inputSchema"); s != element.end()) tool.input_schema = *s;
      page.tools.push_back(std::move(tool));
    }
  }
  if (auto next = result.find("nextCursor"); next != result.end() && next->is_string())
    page.cursor = next->get<std::string>();
  return page;
}

void add_entries(std::vector<McpToolEntry>& out, const std::string& server, const std::vector<McpTool>& tools,
                 const nlohmann::json::object_t& extra) {
  std::optional<std::string> folder;
  if (auto it = extra.find("projectFolder"); it != extra.end() && it->second.is_string())
    folder = it->second.get<std::string>();
  for (const auto& tool : tools) out.push_back({server, tool.name, tool.description, tool.input_schema, folder});
}

void sort_entries(std::vector<McpToolEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const McpToolEntry& a, const McpToolEntry& b) {
    // The server decides first: ("a", "z") comes before ("b", "a"). std::tie compares references,
    // so no string is copied.
    return std::tie(a.server, a.name) < std::tie(b.server, b.name);
  });
}

nlohmann::json entry_value(const McpToolEntry& entry) {
  nlohmann::json value = {{"name", entry.name}, {"server", entry.server}};
  if (entry.description) value["description"] = *entry.description;
  if (entry.input_schema) value["inputSchema"] = *entry.input_schema;
  if (entry.project_folder) value["projectFolder"] = *entry.project_folder;
  return value;
}

}  // namespace tessivar::mcp
