/*
 * Checks how a tools/list result becomes a page of tools, and how tools become entries tied to a
 * server, sorted and written back as JSON. The stages are tested apart: read_tools_page yields the
 * tools and the cursor, add_entries joins tools with a server's name and extra members,
 * sort_entries orders the list and entry_value writes one entry. Expected values are mostly
 * compact text, so a changed member or order shows in the failure.
 */
#include "mcp/tools.hpp"

#include "json/value.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::mcp {
namespace {

using testing::json_of;

// A tool as one comparable text: name, description, schema.
std::string tool_text(const McpTool& t) {
  // The schema is tested as an optional, not for JSON null: a tool without inputSchema prints
  // (none), one that holds null prints null.
  return t.name + " | " + t.description.value_or("(none)") + " | " +
         (t.input_schema ? json::write_compact(*t.input_schema) : "(none)");
}

std::vector<std::string> names(const std::vector<McpTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(McpToolsPage, KeepsNamedObjectsInOrderAndSkipsTheRest) {
  // Seven elements go in and three come out: a missing name, a numeric name, a bare string and
  // null are dropped without failing the page, while the second a stays because names are not made
  // unique here.
  ToolsPage page = read_tools_page(json_of(R"({"tools":[
      {"name":"a","description":"first","inputSchema":{"type":"object"},"title":"A","annotations":{}},
      {"description":"no name"},
      {"name":7},
      "b",
      null,
      {"name":"c","description":12,"inputSchema":null},
      {"name":"a"}
    ],"nextCursor":"p2"})"));
  EXPECT_EQ(names(page.tools), (std::vector<std::string>{"a", "c", "a"}));
  // Stops the test on a shorter page, since the lines below index the vector.
  ASSERT_EQ(page.tools.size(), 3u);
  EXPECT_EQ(tool_text(page.tools[0]), R"(a | first | {"type":"object"})");
  // A numeric description is none; a null schema stays a (null) schema.
  EXPECT_EQ(tool_text(page.tools[1]), "c | (none) | null");
  EXPECT_EQ(tool_text(page.tools[2]), "a | (none) | (none)");
  EXPECT_EQ(page.cursor, "p2");
}

TEST(McpToolsPage, CursorAndToolsTable) {
  struct Case {
    std::string_view result;
    std::size_t tools;
    std::optional<std::string> cursor;
  };
  const Case cases[] = {
      {R"({"tools":[{"name":"x"}]})", 1, std::nullopt},
      {R"({"tools":[],"nextCursor":""})", 0, std::string()},  // an empty cursor counts
      {R"({"tools":{"name":"x"},"nextCursor":"n"})", 0, "n"},  // tools that are no array add nothing
      {R"({"nextCursor":5})", 0, std::nullopt},
      {R"({"nextCursor":null})", 0, std::nullopt},
      {R"([{"name":"x"}])", 0, std::nullopt},  // no object: no tools, no cursor
      {"null", 0, std::nullopt},
      {R"("next")", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    ToolsPage page = read_tools_page(json_of(c.result));
    EXPECT_EQ(page.tools.size(), c.tools) << c.result;
    EXPECT_EQ(page.cursor, c.cursor) << c.result;
  }
}

TEST(McpToolEntries, ProjectFolderOnlyFromAString) {
  const std::vector<McpTool> tools = {{"read", std::nullopt, std::nullopt}};
  struct Case {
    std::string_view extra;
    std::optional<std::string> folder;
  };
  // An empty string is kept as a folder, and the projectfolder row shows that the member name must
  // match in case.
  const Case cases[] = {
      {R"({"projectFolder":"/home/u/p"})", "/home/u/p"},
      {R"({"projectFolder":""})", std::string()},
      {R"({"projectFolder":3})", std::nullopt},
      {R"({"projectFolder":null})", std::nullopt},
      {R"({"projectFolder":{"path":"/p"}})", std::nullopt},
      {R"({"projectfolder":"/p"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<McpToolEntry> out;
    // The extra members are passed as a plain object map; get throws if a row's text is no object.
    add_entries(out, "files", tools, json_of(c.extra).get<nlohmann::json::object_t>());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].project_folder, c.folder) << c.extra;
  }
}

TEST(McpToolEntries, SortByCodePointsAndKeepDuplicatesInListedOrder) {
  // The server decides first, then the name. Capitals come before small letters, F being 0x46 and
  // f 0x66, so Files precedes file and Read precedes read.
  std::vector<McpToolEntry> entries;
  auto add = [&](std::string server, std::string name, std::string description) {
    entries.push_back({std::move(server), std::move(name), std::move(description), std::nullopt, std::nullopt});
  };
  add("files", "read", "first read");
  add("\xC3\xA9t\xC3\xA9", "a", "");  // "été": U+00E9 after every ASCII letter
  add("files", "Read", "");
  add("Files", "z", "");
  // Same server and name as the first call; only the description shows that equal entries keep the
  // order they were added in.
  add("files", "read", "second read");
  add("file", "z", "");  // a prefix comes first
  sort_entries(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.server + "/" + e.name + "/" + *e.description);
  EXPECT_EQ(order, (std::vector<std::string>{"Files/z/", "file/z/", "files/Read/", "files/read/first read",
                                             "files/read/second read", "\xC3\xA9t\xC3\xA9/a/"}));
}

TEST(McpToolEntries, ValueLeavesAbsentMembersOut) {
  EXPECT_EQ(json::write_compact(entry_value({"files", "read", std::nullopt, std::nullopt, std::nullopt})),
            R"({"name":"read","server":"files"})");
  // A default-constructed JSON value is null, so this schema is present and written as null,
  // unlike the nullopt above, which drops the member.
  EXPECT_EQ(json::write_compact(entry_value({"files", "read", "Reads", nlohmann::json(), "/p"})),
            R"({"description":"Reads","inputSchema":null,"name":"read","projectFolder":"/p","server":"files"})");
}

}  // namespace
}  // namespace tessivar::mcp
