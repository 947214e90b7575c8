/*
 * Checks the import of rule files that coding tools keep in a project folder: finding them,
 * reading them within a root, and cutting their text into memory candidates.
 * find_instruction_files goes through a fixed table of places and returns the tool, the path
 * relative to the folder and the content. read_instruction_file gives nothing for a path outside
 * its root. cut_instruction_file appends candidates for paragraphs and list items, tagged with the
 * tool and the heading above them. The file tests use real temporary folders, because links, FIFOs
 * and sizes are part of what is checked.
 */
#include "memory/import.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::memory::import {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

// Joins tool and path, so one comparison covers the order of the files and the tool each is
// credited to.
std::vector<std::string> paths_of(const std::vector<InstructionFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.tool + " " + f.path);
  return out;
}

TEST(InstructionFiles, EveryRowInTableOrder) {
  TempDir dir;
  // Written in another order than the table's, to see the table decide.
  put(dir / ".clinerules", "cline file");
  put(dir / "GEMINI.md", "gemini");
  put(dir / ".windsurf/rules/b.md", "w b");
  put(dir / ".windsurf/rules/a.md", "w a");
  put(dir / ".windsurfrules", "windsurf");
  put(dir / ".github/instructions/style.instructions.md", "style");
  // Same folder as the line above, but without the .instructions.md ending, so it must not be
  // found.
  put(dir / ".github/instructions/style.md", "not an instruction file");
  put(dir / ".github/copilot-instructions.md", "copilot");
  put(dir / ".cursor/rules/z.md", "z");
  // The ending matches in any case, and the path comes back with its capitals as they are on disk.
  put(dir / ".cursor/rules/A.MDC", "capital");
  put(dir / ".cursor/rules/notes.txt", "other ending");
  put(dir / ".cursorrules", "cursor");
  put(dir / ".claude/CLAUDE.md", "inner claude");
  put(dir / "CLAUDE.md", "claude");

  auto files = find_instruction_files(dir.path());
  EXPECT_EQ(paths_of(files), (std::vector<std::string>{
                                 "claude-code CLAUDE.md",
                                 "claude-code .claude/CLAUDE.md",
                                 "cursor .cursorrules",
                                 "cursor .cursor/rules/A.MDC",
                                 "cursor .cursor/rules/z.md",
                                 "copilot .github/copilot-instructions.md",
                                 "copilot .github/instructions/style.instructions.md",
                                 "windsurf .windsurfrules",
                                 "windsurf .windsurf/rules/a.md",
                                 "windsurf .windsurf/rules/b.md",
                                 "gemini-cli GEMINI.md",
                                 "cline .clinerules",
                             }));
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0].content, "claude");
}

TEST(InstructionFiles, ClinerulesAsAFolder) {
  TempDir dir;
  // The same name was a plain file in the test above. As a folder it gives its .md files sorted by
  // name, so a.MD comes before b.md although it is written later.
  put(dir / ".clinerules/b.md", "b");
  put(dir / ".clinerules/a.MD", "a");
  put(dir / ".clinerules/c.txt", "c");
  EXPECT_EQ(paths_of(find_instruction_files(dir.path())),
            (std::vector<std::string>{"cline .clinerules/a.MD", "cline .clinerules/b.md"}));
}

TEST(InstructionFiles, FortyKeptAndLaterRowsNotRead) {
  TempDir dir;
  // 45 files meet a limit of 40: r00 to r39 are kept, and r40 to r44 are dropped together with
  // GEMINI.md, whose row comes later in the table.
  for (int i = 0; i < 45; ++i) {
    char name[32];
    // Two digits make the order by name the same as the order by number; without the padding r10
    // would sort before r2.
    std::snprintf(name, sizeof name, "r%02d.mdc", i);
    put(dir / ".cursor/rules" / name, "rule");
  }
  put(dir / "GEMINI.md", "later row");
  auto files = find_instruction_files(dir.path());
  ASSERT_EQ(files.size(), 40u);
  EXPECT_EQ(files.front().path, ".cursor/rules/r00.mdc");
  EXPECT_EQ(files.back().path, ".cursor/rules/r39.mdc");
}

TEST(InstructionFiles, LeftOut) {
  TempDir outside;
  put(outside / "CLAUDE.md", "outside");
  // Lies directly in the outside folder, so that a .github link to it makes
  // .github/copilot-instructions.md exist for code that follows links. CLAUDE.md above does the
  // same for the .claude link.
  put(outside / "copilot-instructions.md", "outside");

  // Each row builds its folder through a lambda without captures, as only those convert to a plain
  // function pointer; both folders are therefore passed as arguments.
  struct Case {
    const char* name;
    void (*make)(const fs::path& dir, const fs::path& outside);
  } cases[] = {
      {"a linked CLAUDE.md",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "CLAUDE.md", d / "CLAUDE.md"); }},
      {"a link inside the folder",
       [](const fs::path& d, const fs::path&) {
         // The target lies inside the folder, so this row shows that a link is refused for being a
         // link, not only for leading outside.
         put(d / "real.md", "inside");
         fs::create_symlink(d / "real.md", d / "CLAUDE.md");
       }},
      {"a linked .github pointing outside",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o, d / ".github"); }},
      {"a linked .claude folder", [](const fs::path& d, const fs::path& o) { fs::create_symlink(o, d / ".claude"); }},
      {"262,145 bytes", [](const fs::path& d, const fs::path&) { put(d / "CLAUDE.md", std::string(262'145, 'a')); }},
      {"UTF-16", [](const fs::path& d, const fs::path&) { put(d / "CLAUDE.md", std::string("\xFF\xFE#\0 \0x\0", 8)); }},
      {"a FIFO", [](const fs::path& d, const fs::path&) { ::mkfifo((d / "CLAUDE.md").c_str(), 0600); }},
      {"a folder where a file belongs", [](const fs::path& d, const fs::path&) { put(d / "CLAUDE.md/inner.md", "x"); }},
      {"a file where a folder belongs", [](const fs::path& d, const fs::path&) { put(d / ".cursor/rules", "x"); }},
      {"a linked rule in a folder row",
       [](const fs::path& d, const fs::path& o) {
         // Creating a link makes no parent folders, so the real rules folder is made first and
         // only the last part of the path is a link.
         fs::create_directories(d / ".windsurf/rules");
         fs::create_symlink(o / "CLAUDE.md", d / ".windsurf/rules/x.md");
       }},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so that nothing left by an earlier row can be found by a later
    // one.
    TempDir dir;
    c.make(dir.path(), outside.path());
    EXPECT_TRUE(find_instruction_files(dir.path()).empty()) << c.name;
  }

  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(find_instruction_files(outside / "missing").empty());
}

TEST(InstructionFiles, SizeLimitAndFolderByLink) {
  TempDir dir;
  // 262,144 bytes, or 256 KiB, is the largest size still read; the row above with one byte more is
  // left out.
  put(dir / "CLAUDE.md", std::string(262'144, 'a'));
  auto files = find_instruction_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content.size(), 262'144u);

  // The chosen folder may itself be reached through a link: its canonical
  // form is the root.
  TempDir links;
  fs::create_symlink(dir.path(), links / "project");
  EXPECT_EQ(find_instruction_files(links / "project").size(), 1u);
}

TEST(ReadInstructionFile, OutsideTheRoot) {
  TempDir root, other;
  put(other / "a.md", "x");
  // A temporary folder can itself lie behind a link on some systems. Its plain path would then not
  // be the start of a file's canonical path, so the root is resolved first.
  auto canonical_root = fs::canonical(root.path());
  EXPECT_FALSE(read_instruction_file(canonical_root, other / "a.md"));
  put(root / "sub/a.md", "y");
  EXPECT_EQ(read_instruction_file(canonical_root, root / "sub/a.md"), "y");
  // A sibling whose name only starts like the root is outside it.
  TempDir sibling_base;
  put(sibling_base / "proj-old/a.md", "z");
  // As text, proj-old/a.md does start with proj, so the check has to compare whole path
  // components, not characters.
  EXPECT_FALSE(read_instruction_file(fs::canonical(sibling_base.path()) / "proj", sibling_base / "proj-old/a.md"));
}

struct CutCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::vector<std::string>>> candidates;  // content, tags
  // The expected return value: how many candidates were added, not how long the list has become.
  std::size_t count;
};

// A first line of three dashes, spaces around it allowed, opens front matter, and a fence hides
// its lines in the same way. Either one left unclosed hides the rest of the text, so those rows
// expect no candidates.
TEST(CutInstructionFile, Table) {
  // The tags of text with no heading above it, or with a heading that leaves no slug, such as "#
  // !!!".
  const std::vector<std::string> t = {"cursor"};
  auto tags = [](std::string heading) { return std::vector<std::string>{"cursor", heading}; };
  // An indented item joins the item above, whose closing colon or full stop is dropped: "-
  // Testing:" and "  - use pytest" give "Testing use pytest". With no item above, it stands alone.
  // 1) is a marker but 1234. is not, so that line stays whole. Only the three-dash line splits in
  // the rules row: "two", "----" and "***" join into "two ---- ***", and cleaning removes one pair
  // of stars, leaving "two ---- *".
  CutCase cases[] = {
      {"front matter only", "---\nname: x\n---\n", {}, 0},
      {"front matter then text", "---\nname: x\n---\nUse tabs.\n", {{"Use tabs.", t}}, 1},
      {"front matter never closed", "---\nname: x\nUse tabs.\n", {}, 0},
      {"a rule first is front matter", " --- \nhidden\n---\nshown", {{"shown", t}}, 1},
      {"heading and its slug", "# Code Style!\nUse tabs.\n", {{"Use tabs.", tags("code-style")}}, 1},
      {"punctuation heading gives no tag", "# !!!\nUse tabs.", {{"Use tabs.", t}}, 1},
      {"#todo is a heading", "#todo\nfix it", {{"fix it", tags("todo")}}, 1},
      {"a later heading replaces", "# A\none\n## B\ntwo", {{"one", tags("a")}, {"two", tags("b")}}, 2},
      {"lines join into a paragraph", "Line one\nline two\n", {{"Line one line two", t}}, 1},
      {"a blank line splits", "Line one\n\nline two", {{"Line one", t}, {"line two", t}}, 2},
      {"CRLF lines", "one\r\ntwo\r\n\r\nthree", {{"one two", t}, {"three", t}}, 2},
      {"list items stand alone",
       "intro\n- first\n* second\nafter",
       {{"intro", t}, {"first", t}, {"second", t}, {"after", t}},
       4},
      {"an indented item merges", "- Testing:\n  - use pytest\n", {{"Testing use pytest", t}}, 1},
      {"a tab-indented item merges", "- Build.\n\t1. run make", {{"Build run make", t}}, 1},
      {"an indented first item stands", "  - alone", {{"alone", t}}, 1},
      {"numbered and bullet markers",
       "1) Run the linter\n\xE2\x80\xA2 Keep commits small\n1234. x",
       {{"Run the linter", t}, {"Keep commits small", t}, {"1234. x", t}},
       3},
      {"fences hide their lines",
       "before\n```sh\n- not an item\n# not a heading\n```\nafter",
       {{"before", t}, {"after", t}},
       2},
      {"a tilde fence never closed", "~~~\nhidden\nhidden too", {}, 0},
      {"table rows", "| a | b |\n|---|---|\ntext", {{"text", t}}, 1},
      {"a comment loses only its first line", "<!-- note\nstill text\n-->\n", {{"still text -->", t}}, 1},
      {"rules split; other rules are text", "one\n---\ntwo\n----\n***", {{"one", t}, {"two ---- *", t}}, 2},
      {"clean_line on the paragraph", "**Use tabs**\n", {{"Use tabs", t}}, 1},
      {"an item of marks only still counts", "- **", {{"", t}}, 1},
  };
  for (const auto& c : cases) {
    std::vector<RawCandidate> out;
    // An entry already in the list shows that cutting appends: it must stay first and unchanged,
    // and the returned count leaves it out.
    out.push_back({"earlier file", {"x"}, std::nullopt, "other", MemoryKind::Project});
    std::size_t n = cut_instruction_file({"cursor", ".cursorrules", c.text}, out);
    EXPECT_EQ(n, c.count) << c.name;
    // Ends the test on a wrong size, since the loop below reads out at i + 1.
    ASSERT_EQ(out.size(), c.candidates.size() + 1) << c.name;
    EXPECT_EQ(out[0].content, "earlier file") << c.name;
    for (std::size_t i = 0; i < c.candidates.size(); ++i) {
      const auto& got = out[i + 1];
      EXPECT_EQ(got.content, c.candidates[i].first) << c.name;
      EXPECT_EQ(got.tags, c.candidates[i].second) << c.name;
      EXPECT_EQ(got.file, ".cursorrules") << c.name;
      EXPECT_EQ(got.kind, MemoryKind::Project) << c.name;
      EXPECT_FALSE(got.project_name) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessivar::memory::import
