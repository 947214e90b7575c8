// mcp.json as the registry reads and writes it: the read rules with their
// sentences, the file's layout, its mode and temp file, the write failures
// by step, and the server name rule.
#include "mcp/registry.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>
#include <vector>

namespace tessivar::mcp {
namespace {

using namespace testing;
using std::filesystem::path;

// A missing file, a missing folder and a blank text all read as the default registry, not as an
// error.
TEST(McpRegistry, ReadsEmptyRegistries) {
  TempDir dir;
  EXPECT_EQ(load_mcp_file(dir / "mcp.json").value(), records::McpFile{});
  EXPECT_EQ(load_mcp_file(dir / "no/such/folder/mcp.json").value(), records::McpFile{});
  // U+2003 is a space in Unicode but not in JSON, so the blank check has to accept more than the
  // parser's own white space.
  for (const char* text : {"", "\n  \r\n\t ", "\u2003\n", "{}", R"({"mcpServers": {}})"}) {
    put(dir / "mcp.json", text);
    auto read = load_mcp_file(dir / "mcp.json");
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a successful read.
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, records::McpFile{}) << text;
  }
}

TEST(McpRegistry, ReadRulesAndTheirSentences) {
  // Faults in the JSON or its shape get this opening and the closing advice. Bytes that are not
  // UTF-8 and a path that cannot be read as a file say "could not be opened" and give no advice.
  const std::string unreadable = "mcp.json could not be read: ";
  const std::string fix = ". Fix the file or delete it.";
  const struct {
    const char* name;
    std::string text;
    // The column is where the parser stood when it gave up. For the string entry, "npx" fills
    // columns 20 to 24, so 24 is its closing quote; for the repeated member, 43 is the end of the
    // second "command" key.
    std::string error;  // empty: the read succeeds
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", unreadable + "expected value at line 1 column 1" + fix},
      {"bytes not UTF-8", "{\"x\":\"\xFF\"}", "mcp.json could not be opened: the file is not valid UTF-8"},
      {"top level array", "[]",
       unreadable + "invalid type: sequence, expected struct McpFile at line 1 column 0" + fix},
      {"entry as string", R"({"mcpServers":{"a":"npx"}})",
       unreadable + "invalid type: string \"npx\", expected struct McpServerConfig at line 1 column 24" + fix},
      {"named member twice", R"({"mcpServers":{"a":{"command":"x","command":"y"}}})",
       unreadable + "duplicate field `command` at line 1 column 43" + fix},
      {"null command", R"({"mcpServers":{"a":{"command":null}}})",
       unreadable + "invalid type: null, expected a string at line 1 column 34" + fix},
      {"text after the document", "{} {}", unreadable + "trailing characters at line 1 column 4" + fix},
      {"white space around", " \r\n{}\t\n", ""},
      {"cwd null", R"({"mcpServers":{"a":{"cwd":null}}})", ""},
      {"server named twice", R"({"mcpServers":{"a":{"command":"x"},"a":{"command":"y"}}})", ""},
      {"env name twice", R"({"mcpServers":{"a":{"env":{"K":"1","K":"2"}}}})", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    put(dir / "mcp.json", c.text);
    auto read = load_mcp_file(dir / "mcp.json");
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
  // Names that are map keys, such as servers and env variables, may repeat and the last one wins,
  // while a repeated member of a server's own record, such as command, is refused.
  put(dir / "mcp.json", R"({"mcpServers":{"a":{"command":"x"},"a":{"command":"y"}}})");
  EXPECT_EQ(load_mcp_file(dir / "mcp.json")->mcp_servers.at("a").command, "y");
  put(dir / "mcp.json", R"({"mcpServers":{"a":{"env":{"K":"1","K":"2"}}}})");
  EXPECT_EQ(load_mcp_file(dir / "mcp.json")->mcp_servers.at("a").env.at("K"), "2");

  // A folder in the file's place is no missing file.
  std::filesystem::create_directory(dir / "folder.json");
  auto folder = load_mcp_file(dir / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "mcp.json could not be opened: Is a directory (os error 21)");
}

TEST(McpRegistry, WritesThePrettyLayoutBackAt0600) {
  TempDir dir;
  // Neither folder exists yet, so the save has to create both.
  const path file = dir / "home/.tessivar/mcp.json";
  put(dir / "seed.json",
      R"({"zz":1,"mcpServers":{"beta":{"command":"b","disabled":false,"cwd":null},)"
      R"("alpha":{"url":"https://x.test"},"Alpha":{"command":"a","args":["-y"],"env":{"Z":"1","A":"2"},)"
      R"("cwd":"/w","disabled":true,"projectFolder":"/p","b":[]}}})");
  auto seed = load_mcp_file(dir / "seed.json");
  ASSERT_TRUE(seed) << seed.error();
  ASSERT_TRUE(save_mcp_file(file, *seed));
  // Servers and env variables come out in byte order, which puts "Alpha" before "alpha". The
  // members command, args and env are written even when empty, while a null cwd and a false
  // disabled are left out. Members such as "b" and "zz" survive the round trip, placed after the
  // ones before them, and no newline ends the file.
  EXPECT_EQ(slurp(file),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"Alpha\": {\n"
            "      \"command\": \"a\",\n"
            "      \"args\": [\n        \"-y\"\n      ],\n"
            "      \"env\": {\n        \"A\": \"2\",\n        \"Z\": \"1\"\n      },\n"
            "      \"cwd\": \"/w\",\n"
            "      \"disabled\": true,\n"
            "      \"b\": [],\n"
            "      \"projectFolder\": \"/p\"\n"
            "    },\n"
            "    \"alpha\": {\n"
            "      \"command\": \"\",\n      \"args\": [],\n      \"env\": {},\n"
            "      \"url\": \"https://x.test\"\n"
            "    },\n"
            "    \"beta\": {\n"
            "      \"command\": \"b\",\n      \"args\": [],\n      \"env\": {}\n"
            "    }\n"
            "  },\n"
            "  \"zz\": 1\n"
            "}");
  // The text goes to the temp file first and is then renamed into place, so a finished save leaves
  // no temp file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "home/.tessivar/mcp.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. Only the owner may read or write
  // the file, and only the owner may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // What was written reads back as what was saved.
  EXPECT_EQ(load_mcp_file(file).value(), *seed);
}

TEST(McpRegistry, WriteFailuresNameTheirStep) {
  TempDir dir;
  put(dir / "file", "x");
  // A plain file stands where the parent folder should be, so the save fails before any temp file
  // is written.
  auto folder = save_mcp_file(dir / "file/mcp.json", {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Could not create the config folder: Not a directory (os error 20)");

  // A folder holding something where the temp file goes cannot be replaced.
  std::filesystem::create_directories(dir / "t/mcp.json.tmp/inside");
  auto temp = save_mcp_file(dir / "t/mcp.json", {});
  ASSERT_FALSE(temp);
  // The number is the system's errno, so these sentences hold for Linux and systems that share its
  // values.
  EXPECT_EQ(temp.error(), "Could not write mcp.json: File exists (os error 17)");
  // A failure at the temp file leaves the target name untouched.
  EXPECT_FALSE(std::filesystem::exists(dir / "t/mcp.json"));

  // The rename onto a folder fails and takes the temp file with it.
  std::filesystem::create_directories(dir / "r/mcp.json/inside");
  // Here the temp file can be written, so the failure comes from the last step.
  auto renamed = save_mcp_file(dir / "r/mcp.json", {});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "Could not save mcp.json: Is a directory (os error 21)");
  EXPECT_FALSE(std::filesystem::exists(dir / "r/mcp.json.tmp"));
}

TEST(McpRegistry, NameRule) {
  const std::string length = "Name must be 1 to 64 characters.";
  const std::string chars = "Name can use only letters, digits, '-', '_' and '.'.";
  // The letter is two bytes in UTF-8, so this is 30 characters in 60 bytes.
  std::string e_acute;
  for (int i = 0; i < 30; ++i) e_acute += "\u00e9";
  const struct {
    std::string name;
    // No value means the name is accepted, and one sentence is given at most. Length is checked
    // before the character set and in bytes: the 60-byte name passes the length and fails on its
    // letters, while adding 20 bytes more makes 80 and gives the length sentence.
    std::optional<std::string> error;
  } cases[] = {
      {std::string(64, 'a'), std::nullopt},
      {std::string(65, 'a'), length},
      {"", length},
      {"my server", chars},
      {"Files-2_beta.v1", std::nullopt},
      {".", std::nullopt},
      {e_acute, chars},                    // 60 bytes
      {e_acute + e_acute.substr(0, 20), length},  // 40 characters, 80 bytes
      {" fs", chars},
      {"fs/x", chars},
  };
  // The comparison covers both outcomes at once, since an accepted name has to equal nullopt and a
  // refused one its exact sentence.
  for (const auto& c : cases) EXPECT_EQ(check_server_name(c.name), c.error) << c.name;
}

}  // namespace
}  // namespace tessivar::mcp
