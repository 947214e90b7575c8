// One process start: the command's resolution, every failure sentence with
// its two log lines, the display line, the child's arguments, environment
// and folder, and what its standard error leaves in the log.
#include "mcp/start.hpp"

#include "base/os_error.hpp"
#include "doubles/fake_mcp.hpp"
#include "json/value.hpp"
#include "mcp_rig.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace tessivar::mcp {
namespace {

using namespace std::chrono_literals;
using testing::McpRig;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Missing parents are created first, so "bin/tool" works in an empty folder. The mode comes from
// chmod after the write, because the umask trims what file creation asks for but not what chmod
// sets.
void make_file(const fs::path& p, unsigned mode) {
  fs::create_directories(p.parent_path());
  // The unnamed stream closes at the end of this statement, so the content is written before the
  // mode changes and before anything tries to run the file.
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), mode);
}

// The engine's current folder for one test.
class InFolder {
 public:
  // The member initialiser saves the old folder before the body switches. The current folder
  // belongs to the whole process, so it decides how each relative path resolves until the
  // destructor puts the old one back.
  explicit InFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(old_); }
  // A copy would carry the saved folder too and switch back from its own destructor, possibly in
  // the middle of a test.
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path old_;
};

// A command with a slash is checked as a path and fails with the short sentence. A bare name is
// looked up on PATH and fails with the long one. Relative commands come back joined to the
// engine's folder, "./" included, and links are returned under their own name.
TEST(McpResolve, PathsAndTheSearchPath) {
  TempDir dir;
  // Each file isolates one rule. tool and plain share a folder and differ in mode, tool2 lies
  // outside the engine's PATH so that only an entry's PATH can find it, and relonly can be reached
  // only through a relative search entry.
  make_file(dir / "bin/tool", 0755);
  make_file(dir / "bin/plain", 0644);
  make_file(dir / "other/tool2", 0755);
  make_file(dir / "rel/relonly", 0755);
  fs::create_directories(dir / "bin/folder");
  fs::create_symlink(dir / "bin/tool", dir / "bin/link");
  fs::create_symlink(dir / "bin/folder", dir / "bin/folderlink");
  // Declared after dir and so destroyed before it: the process has left the folder by the time dir
  // goes.
  InFolder here(dir.path());
  // bin alone, so that no program installed on the machine can answer for a bare name.
  ScopedEnv path("PATH", (dir / "bin").string());

  const std::string not_found = " was not found.";
  const std::string not_on_path = " was not found on PATH. Install it or enter the full path.";
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* name;
    std::string command;
    // The entry's own variables. A PATH in here takes the place of the engine's, and an empty map
    // leaves the engine's in force.
    Env env;
    std::string expected;  // the path, or the sentence
  } cases[] = {
      {"absolute path", (dir / "bin/tool").string(), {}, (dir / "bin/tool").string()},
      {"relative path, from the engine's folder", "bin/tool", {}, (dir / "bin/tool").string()},
      {"dot-relative path", "./other/tool2", {}, (dir / "./other/tool2").string()},
      {"a link counts by its target", "bin/link", {}, (dir / "bin/link").string()},
      {"a path to a folder", "bin/folder", {}, "'bin/folder'" + not_found},
      {"a link to a folder", "bin/folderlink", {}, "'bin/folderlink'" + not_found},
      {"a missing path", "bin/none", {}, "'bin/none'" + not_found},
      {"a path the engine may not execute still resolves", "bin/plain", {}, (dir / "bin/plain").string()},
      {"bare name on the engine's PATH", "tool", {}, (dir / "bin/tool").string()},
      {"bare name on the entry's PATH", "tool2", Env{{"PATH", (dir / "other").string()}},
       (dir / "other/tool2").string()},
      {"the entry's PATH replaces the engine's", "tool", Env{{"PATH", (dir / "other").string()}},
       "'tool'" + not_on_path},
      {"Path is not PATH", "tool2", Env{{"Path", (dir / "other").string()}}, "'tool2'" + not_on_path},
      {"empty and relative entries are skipped", "relonly", Env{{"PATH", "::rel:./rel"}}, "'relonly'" + not_on_path},
      {"a later entry is searched", "tool2", Env{{"PATH", "/nonexistent:" + (dir / "other").string()}},
       (dir / "other/tool2").string()},
      {"a folder on the search path is no program", "folder", {}, "'folder'" + not_on_path},
      {"a file without execute permission is passed over", "plain", {}, "'plain'" + not_on_path},
      {"a missing bare name", "no-such-tool", {}, "'no-such-tool'" + not_on_path},
  };
  for (const auto& c : cases) {
    auto found = resolve_command(c.command, c.env);
    // Path and sentence are compared as one string, so a case that expects a path and gets a
    // failure prints the sentence it got, and the other way round.
    EXPECT_EQ(found ? found->string() : found.error(), c.expected) << c.name;
  }
  // Neither the entry nor the engine offers a PATH now. The lookup must end in the usual sentence,
  // though bin still holds a tool.
  ScopedEnv no_path("PATH", nullptr);
  EXPECT_EQ(resolve_command("tool", {}).error(), "'tool'" + not_on_path);
}

// Parts are joined by one space, and only an argument with a space in it gets quotes: the empty
// one leaves two spaces side by side and the one with a tab stays bare. Variables appear as sorted
// names without values. The command is not trimmed, so " node " ends with its own space plus the
// two before "(env:", three in all.
TEST(McpStart, DisplayLine) {
  const struct {
    records::McpServerConfig config;
    std::string line;
  } cases[] = {
      {{.command = "npx", .args = {"-y", "@scope/server", "/a folder", "", "tab\there"}},
       R"(npx -y @scope/server "/a folder"  tab	here)"},
      {{.command = " node ", .env = {{"TOKEN", "secret-value"}, {"API_KEY", "k"}}}, " node   (env: API_KEY, TOKEN)"},
      {{.command = ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(display_line(c.config), c.line);
}

// Whatever step refuses the start, start_server still returns a record: in Error, with the
// sentence, and without a pid or start time. The cases run from checks on the entry through the
// command's resolution to errors of the start itself.
TEST(McpStart, FailuresLeaveTwoLinesAndAnEndedRecord) {
  McpRig rig;
  TempDir dir;
  // Given as a path, this file passes resolution although it may not be executed, so the failure
  // comes from the start and carries the system's text for EACCES.
  make_file(dir / "plain", 0644);
  const std::string fake = doubles::fake_mcp_program().string();
  const std::string abs_plain = (dir / "plain").string();
  // One sentence serves each place a NUL can sit. Arguments, variables and folders reach the
  // system as C strings, which end at the first NUL. The cases pass lengths, as in ("a\0b", 3),
  // because the constructor without one would stop at "a", and "1\0" "2" is split because \02
  // would be a single octal character.
  const std::string nul = "Could not start '" + fake + "': nul byte found in provided data";
  using Config = records::McpServerConfig;
  const struct {
    const char* name;
    Config config;
    std::string sentence;
  } cases[] = {
      {"blank command", {.command = " \t "}, "Command is empty."},
      {"remote entry",
       {.other = {{"url", "https://x.test/mcp"}}},
       "Remote (URL) MCP servers are not supported yet. Only local command servers can run."},
      {"not on PATH",
       {.command = "no-such-mcp-tool"},
       "'no-such-mcp-tool' was not found on PATH. Install it or enter the full path."},
      {"not a file", {.command = dir.path().string() + "/none"}, "'" + dir.path().string() + "/none' was not found."},
      {"not executable", {.command = abs_plain}, "Could not start '" + abs_plain + "': " + os_error::text(EACCES)},
      {"missing folder",
       {.command = fake, .cwd = "/no/such/folder"},
       "Could not start '" + fake + "': " + os_error::text(ENOENT)},
      {"NUL in an argument", {.command = fake, .args = {std::string("a\0b", 3)}}, nul},
      {"NUL in an env name", {.command = fake, .env = {{std::string("A\0B", 3), "1"}}}, nul},
      {"NUL in an env value",
       {.command = fake,
        .env = {{"A", std::string("1\0"
                                  "2",
                                  3)}}},
       nul},
      {"NUL in the folder", {.command = fake, .cwd = std::string("/tmp\0x", 6)}, nul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager is shared by the cases, so each gets its own server name and reads back only its
    // own log lines.
    const std::string name = std::string("s-") + c.name;
    auto record = start_server(rig.manager, name, c.config);
    auto state = McpRig::state_of(*record);
    EXPECT_EQ(state.status, McpServerState::Error);
    EXPECT_EQ(state.error, c.sentence);
    EXPECT_EQ(state.pid, std::nullopt);
    EXPECT_EQ(state.started_at, std::nullopt);
    // Raised although no process ever ran, so that code waiting for this server's end does not
    // wait forever.
    EXPECT_TRUE(record->exited.raised());
    // The record keeps the entry as given, untrimmed blanks included. A synchronisation compares
    // entries to find changes.
    EXPECT_EQ(record->config, c.config);
    // Equality of the whole list fixes the order and rules out a third line.
    EXPECT_EQ(rig.log_texts(name),
              (std::vector<std::string>{"system: Starting: " + display_line(c.config), "system: " + c.sentence}));
  }
  // Checked after the last case, so it covers them all: no failed start may stay among the
  // children that an exit has to kill.
  EXPECT_TRUE(rig.manager->live_children().empty());
}

// The double appends its start line after creating the file: a reader that
// only waited for the file could see it empty or half written.
bool holds_a_start(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line feed comes last, so its presence shows that the line is whole. A file that does not
  // exist yet reads as empty and gives false, which lets callers poll.
  return !text.empty() && text.back() == '\n';
}

// Each line overwrites the one before, so the newest start wins. Call it only after holds_a_start,
// since an empty text is no JSON value.
nlohmann::json last_start(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return json::parse(last).value();
}

// The child reports its environment as NAME=value strings. Whole strings are compared, so a longer
// value that merely begins the same does not count.
bool has_env(const nlohmann::json& start, const std::string& pair) {
  for (const auto& e : start.at("env"))
    if (e == pair) return true;
  return false;
}

// Command and folder are padded on purpose and must arrive trimmed, while arguments must arrive
// untouched, the empty one and the padded one included.
TEST(McpStart, TheChildGetsItsArgumentsEnvironmentAndFolder) {
  McpRig rig;
  TempDir home;
  ScopedEnv profile("USERPROFILE", nullptr);
  ScopedEnv home_var("HOME", home.path().string());
  const auto starts = rig.dir / "starts";
  // The space inside this name must survive, since only the ends of the folder are trimmed.
  fs::create_directories(rig.dir / "work dir");
  const records::McpServerConfig config{
      .command = "  " + doubles::fake_mcp_program().string() + " ",
      .args = {"--flag", "two words", "", " padded "},
      .env = {{"FAKE_MCP_STARTS", starts.string()}, {"SECRET_TOKEN", "s3cr3t-value-xyz"}},
      .cwd = "  " + (rig.dir / "work dir").string() + "\t",
  };
  auto record = start_server(rig.manager, "fake", config);
  // start_server returns before the child has written its report, so the test polls for it.
  ASSERT_TRUE(McpRig::eventually([&] { return holds_a_start(starts); }));
  auto state = McpRig::state_of(*record);
  // The double is not told to speak the protocol here, so no handshake completes and the state
  // stays at Starting, with pid and start time already set.
  EXPECT_EQ(state.status, McpServerState::Starting);
  ASSERT_TRUE(state.pid);
  EXPECT_TRUE(state.started_at);
  EXPECT_FALSE(record->exited.raised());

  auto start = last_start(starts);
  EXPECT_EQ(start.at("argv"),
            (nlohmann::json{doubles::fake_mcp_program().string(), "--flag", "two words", "", " padded "}));
  EXPECT_EQ(start.at("cwd"), (rig.dir / "work dir").string());
  // The recorded pid is the program's own, the one that a later kill has to hit.
  EXPECT_EQ(start.at("pid"), *state.pid);
  EXPECT_TRUE(has_env(start, "SECRET_TOKEN=s3cr3t-value-xyz"));
  EXPECT_TRUE(has_env(start, "HOME=" + home.path().string()));  // the engine's own environment goes along

  // Only the start line, and no value of a variable anywhere.
  auto log = rig.log_texts_outside_link("fake");
  ASSERT_EQ(log.size(), 1u);
  // The log shows the command as configured: its two leading spaces follow the one after
  // "Starting:", and its trailing space adds to the separator. The empty argument shows as a
  // double space.
  EXPECT_EQ(log[0], "system: Starting:   " + doubles::fake_mcp_program().string() +
                        R"(  --flag "two words"  " padded "  (env: FAKE_MCP_STARTS, SECRET_TOKEN))");
  // Reads out the events queued so far. Searching for the first part of the value also catches one
  // that was cut short.
  while (auto r = rig.events.try_read()) {
    if (auto* e = std::get_if<runtime::EngineEvent>(&*r))
      EXPECT_EQ(json::write_compact(e->data).find("s3cr3t"), std::string::npos);
  }

  // A folder of only spaces counts as none: the child starts in HOME.
  auto spaces = start_server(rig.manager, "spaces",
                             {.command = doubles::fake_mcp_program().string(),
                              .env = {{"FAKE_MCP_STARTS", (rig.dir / "starts2").string()}},
                              .cwd = "   "});
  // A second report file, so the line read back cannot be the first server's.
  ASSERT_TRUE(McpRig::eventually([&] { return holds_a_start(rig.dir / "starts2"); }));
  EXPECT_EQ(last_start(rig.dir / "starts2").at("cwd"), home.path().string());
}

// Trailing blanks and the carriage return go, indentation stays, blank lines are dropped, an
// invalid byte becomes U+FFFD, and a last line without a line feed still counts.
TEST(McpStart, StandardErrorLines) {
  McpRig rig;
  const std::string script = std::string("  indented\r\n") + "   \n" + "\n" + "bad \xFF byte\n" + "trailing  \t\n" +
                             "last without a line feed";
  auto record = start_server(rig.manager, "err",
                             {.command = doubles::fake_mcp_program().string(),
                              // Speaking the protocol and ending a while after, the server
                              // ends while running, not during its handshake.
                              .env = {{"FAKE_MCP_STDERR", script},
                                      {"FAKE_MCP_PROTOCOL", "1"},
                                      {"FAKE_MCP_EXIT_CODE", "1"},
                                      {"FAKE_MCP_EXIT_AFTER_MS", "1000"}}});
  // Both conditions are needed: the unfinished last line can only be delivered once the stream
  // ends, and that is a different event from the process's exit.
  ASSERT_TRUE(McpRig::eventually([&] {
    auto l = rig.log_texts("err");
    return record->exited.raised() && std::find(l.begin(), l.end(), "stderr: last without a line feed") != l.end();
  }));
  auto log = rig.log_texts("err");
  std::vector<std::string> err;
  for (const auto& line : log)
    if (line.starts_with("stderr: ")) err.push_back(line);
  EXPECT_EQ(err, (std::vector<std::string>{"stderr:   indented", "stderr: bad \uFFFD byte", "stderr: trailing",
                                           "stderr: last without a line feed"}));
  ASSERT_TRUE(McpRig::eventually([&] { return record->exited.raised(); }));
  auto state = McpRig::state_of(*record);
  EXPECT_EQ(state.status, McpServerState::Error);
  // The record's sentence starts with "The process", the log's with "Process". An exit during the
  // handshake could leave a "Handshake failed" sentence here instead.
  EXPECT_EQ(state.error, "The process exited (code 1).");
  EXPECT_TRUE(std::find(log.begin(), log.end(), "system: Process exited (code 1).") != log.end());
}

// Lines that are not protocol messages go to the log. Unlike standard error they lose their
// indentation too: "  plain text \r" is logged as "plain text".
TEST(McpStart, StandardOutputLinesOutsideTheProtocol) {
  McpRig rig;
  auto record =
      start_server(rig.manager, "out",
                   {.command = doubles::fake_mcp_program().string(),
                    .env = {{"FAKE_MCP_STDOUT", "  plain text \r\n\n   \nlast"}, {"FAKE_MCP_EXIT_CODE", "0"}}});
  // Waiting for "at least 4" lets a surplus line end the wait, and the exact count below then
  // reports it.
  ASSERT_TRUE(
      McpRig::eventually([&] { return record->exited.raised() && rig.log_texts_outside_link("out").size() >= 4; }));
  auto log = rig.log_texts_outside_link("out");
  EXPECT_EQ(std::count(log.begin(), log.end(), "stdout: plain text"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "stdout: last"), 1);
  EXPECT_EQ(log.size(), 4u);  // the start, two lines, the exit
}

// VmHWM is Linux's high-water mark of resident memory, in KiB. stoull skips the blanks after the
// colon and stops at the unit. The result is 0 where there is no such line.
std::uint64_t peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// An overlong line is logged as its first 4000 bytes and a count of the rest: 5000000 - 4000 =
// 4996000.
TEST(McpStart, LinesFarPastTheCapKeepMemoryFlat) {
  McpRig rig;
  auto record = start_server(rig.manager, "flood",
                             {.command = doubles::fake_mcp_program().string(),
                              .env = {{"FAKE_MCP_FLOOD_STDERR", "5000000"}, {"FAKE_MCP_EXIT_CODE", "0"}}});
  ASSERT_TRUE(McpRig::eventually([&] { return rig.log_texts_outside_link("flood").size() >= 3; }));
  auto log = rig.log_texts_outside_link("flood");
  ASSERT_TRUE(std::find(log.begin(), log.end(),
                        "stderr: " + std::string(4000, 'x') + " \u2026 [4996000 bytes omitted]") != log.end());

  // Read after the smaller flood, so that memory needed once for any flood is already in the
  // figure. The mark does not fall, so the difference shows only what the big server adds.
  const std::uint64_t before = peak_memory_kib();
  auto big = start_server(rig.manager, "big",
                          {.command = doubles::fake_mcp_program().string(),
                           .env = {{"FAKE_MCP_FLOOD_STDERR", std::to_string(256 << 20)},
                                   {"FAKE_MCP_FLOOD_STDOUT", std::to_string(64 << 20)},
                                   {"FAKE_MCP_EXIT_CODE", "0"}}});
  // Both floods logged, so the peak below covers the whole of their handling.
  auto logged = [&](std::string_view stream) {
    auto l = rig.log_texts("big");
    return std::any_of(l.begin(), l.end(), [&](const std::string& t) { return t.starts_with(stream); });
  };
  // 320 MiB pass through two pipes here, hence the much longer limit.
  ASSERT_TRUE(
      McpRig::eventually([&] { return big->exited.raised() && logged("stderr: ") && logged("stdout: "); }, 60s));
  // Each reader keeps at most its cap of one line: 1 MiB and 16 MiB (and a
  // decoded copy of what the log keeps), never the 320 MiB that went through.
  EXPECT_LT(peak_memory_kib() - before, 80u * 1024);
  // 8 bytes of "stderr: ", 4000 kept and 30 for the longest note, whose count is 268435456 - 4000
  // = 268431456, make 4038.
  for (const auto& line : rig.log_texts("big")) EXPECT_LT(line.size(), 4100u);
  // The count covers every byte past what the log shows, the cap's included.
  auto big_log = rig.log_texts("big");
  EXPECT_TRUE(std::find(big_log.begin(), big_log.end(),
                        "stdout: " + std::string(4000, 'x') + " \u2026 [" + std::to_string((64 << 20) - 4000) +
                            " bytes omitted]") != big_log.end());
}

}  // namespace
}  // namespace tessivar::mcp
