// Project memory files: the layout byte for byte, the read-back of hand
// edits as a table (file as edited, items before and after), the rewrite in
// normal form, writers and a lister at once on one project, and the file
// system cases: links at .tessivar or memory.md are never followed, a FIFO
// never blocks, a failed write keeps the file, one temp name.
#include "memory/markdown.hpp"

#include "memory/listing.hpp"
#include "memory/project_file.hpp"
#include "records/api/memory.hpp"
#include "records/memory.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::memory {
namespace {

namespace fs = std::filesystem;

// The adjacent literals join into one line without a line break. The layout tests compare bytes,
// so a change to the engine's wording has to be made here too.
const std::string kIntroLine =
    "Tessivar keeps this file in sync with what its agents remember about this project. You can edit, add or "
    "delete lines here: agents see the change the next time they look something up. One item per line; keep the "
    "`<!-- m:... -->` markers at the end of lines.";

// The file as the engine writes it, from the lines of its three sections.
std::string layout(const std::vector<std::string>& rules, const std::vector<std::string>& recipes = {},
                   const std::vector<std::string>& history = {}) {
  std::string out = "# Project memory\n\n" + kIntroLine + "\n";
  // An empty section keeps its heading and gets a placeholder, so the three headings are there
  // even for a project without items.
  auto section = [&](const char* heading, const std::vector<std::string>& lines) {
    out += std::string("\n## ") + heading + "\n\n";
    if (lines.empty()) out += "_Nothing yet._\n";
    for (const auto& l : lines) out += l + "\n";
  };
  section("Rules and decisions", rules);
  section("Recipes", recipes);
  section("History", history);
  return out;
}

// A missing file reads as an empty string, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary and closes at the end of the statement, so the text is on file before
// the next call reads it.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The tests fill rows by position, so the order of the fields matters. superseded_by holds the id
// of the newer row, which may be added later.
struct Row {
  std::string id;
  std::string kind;
  std::string content;
  std::int64_t created = 0;
  std::optional<std::string> superseded_by = std::nullopt;
};

class MemoryMarkdownTest : public ::testing::Test {
 protected:
  // Only the project folder is made; .tessivar is left for the engine or a test to create. A
  // failed ASSERT here keeps the test body from running, so st is not used while null.
  void SetUp() override {
    fs::create_directories(project);
    auto s = cell.store();
    ASSERT_TRUE(s) << s.error().message;
    st = *s;
  }

  // A fresh start for the next case of a table.
  void clear() {
    // Both tables and the folder are cleared together, so the next case meets neither an old file
    // nor rows about one.
    auto db = st->lock();
    ASSERT_TRUE(db->exec("DELETE FROM items; DELETE FROM project_files;"));
    fs::remove_all(project / ".tessivar");
  }

  // Rows go in by plain SQL rather than through remember(), so a test picks ids and times itself
  // and no file is written on the way. ?6 is used twice: the creation time is the update time as
  // well.
  void add(const Row& r, const std::string& key) {
    auto db = st->lock();
    auto stmt = db->prepare(
        "INSERT INTO items (id, kind, scope, project, content, app, created_at, updated_at, superseded_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'quodex', ?6, ?6, ?7)");
    ASSERT_TRUE(stmt);
    // A user item gets no project even when a key is passed.
    bool user = r.kind == "user";
    stmt->bind(1, r.id).bind(2, r.kind).bind(3, user ? "user" : "project");
    stmt->bind(4, user ? std::optional<std::string>() : std::optional<std::string>(key));
    stmt->bind(5, r.content).bind(6, r.created).bind(7, r.superseded_by);
    auto done = stmt->run();
    ASSERT_TRUE(done) << done.error();
  }
  void add(const Row& r) { add(r, key); }

  // "kind content" of each current item of the project, oldest first.
  std::vector<std::string> items() {
    auto db = st->lock();
    auto list = list_project_items(db.db(), key);
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    if (list)
      for (const auto& i : *list) out.push_back(std::string(kind_name(i.kind)) + " " + i.content);
    return out;
  }
  // Unlike items(), a failed listing gives an empty list here without a test failure of its own.
  std::vector<MemoryItem> raw_items() {
    auto db = st->lock();
    auto list = list_project_items(db.db(), key);
    return list ? *list : std::vector<MemoryItem>{};
  }

  // ASSERT leaves only this helper when it fails, and the calling test goes on. The caller must
  // not hold the store's lock, which is why the tests wrap their own SQL in a block before they
  // call this.
  void write() {
    auto w = write_project_file(*st, key);
    ASSERT_TRUE(w) << w.error().message;
  }
  void sync() {
    auto r = markdown::sync_project_file(*st, key);
    ASSERT_TRUE(r) << r.error().message;
  }

  // Members are built in this order: home exists before db_path() is called for the cell, and dir
  // before the paths made from it.
  testing::TempHome home;
  testing::TempDir dir;
  fs::path project = dir.path() / "Proj";
  std::string key = project.string();
  fs::path file = project / ".tessivar" / "memory.md";
  StoreCell cell{db_path()};
  // Borrowed from the cell, which must outlive it; never deleted here.
  MemoryStore* st = nullptr;
};

// A drive letter or a double slash in front gives a key with no file path.
TEST_F(MemoryMarkdownTest, FilePathOnlyForFolderKeys) {
  EXPECT_EQ(markdown::file_path_for("/home/me/p"), fs::path("/home/me/p/.tessivar/memory.md"));
  EXPECT_EQ(markdown::file_path_for("c:/work/app"), std::nullopt);
  EXPECT_EQ(markdown::file_path_for("//server/share"), std::nullopt);
}

// Within a section the lines follow creation time: r1aa at 10 comes before r2aa at 30, and the
// skill from 20 goes to its own section. The user item and the superseded rule are the two oldest,
// yet neither is written.
TEST_F(MemoryMarkdownTest, LayoutIsByteExactWithSectionsInOrder) {
  add({"r1aa", "project", "Use tabs", 10});
  add({"s1aa", "skill", "Deploy with make ship", 20});
  add({"r2aa", "project", "Never force-push main", 30});
  add({"u1aa", "user", "Prefers short answers", 5});
  add({"gone", "project", "Old rule", 1, "r1aa"});
  write();
  EXPECT_EQ(slurp(file), layout({"- Use tabs <!-- m:r1aa -->", "- Never force-push main <!-- m:r2aa -->"},
                                {"- Deploy with make ship <!-- m:s1aa -->"}));
  struct stat s {};
  ASSERT_EQ(::stat((project / ".tessivar").c_str(), &s), 0);
  // The folder was made by write(), so this checks the mode the engine gives it: access for the
  // owner only.
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  // Nothing but the file is left in the folder (no temp file).
  EXPECT_EQ(std::distance(fs::directory_iterator(project / ".tessivar"), fs::directory_iterator()), 1);
}

TEST_F(MemoryMarkdownTest, NoItemsNoFileAndAMissingFolderIsNoFailure) {
  write();
  EXPECT_FALSE(fs::exists(project / ".tessivar"));
  std::string missing = (dir.path() / "absent").string();
  add({"m1aa", "project", "Somewhere", 1}, missing);
  // A project folder that is gone counts as success, and the write must not create it again.
  EXPECT_TRUE(write_project_file(*st, missing));
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));

  add({"x1aa", "project", "Last one", 1});
  write();
  {
    auto db = st->lock();
    ASSERT_TRUE(db->exec("DELETE FROM items WHERE id = 'x1aa'"));
  }
  // The file still lists the deleted item at this point. It is rewritten with empty sections
  // rather than removed, unlike the first write, which had no file and made none.
  write();
  EXPECT_EQ(slurp(file), layout({}));
}

struct ReadBackCase {
  const char* name;
  std::vector<Row> before;
  std::string edited;                // the file as the user saved it
  std::vector<std::string> after;    // "kind content" of the current items, in any order
};

// Each case is one hand edit. A marker ties a line to its item, so changed text updates the item
// and another section changes its kind. An id that is not an item of this project makes the line a
// new item. An item whose line is gone is deleted only if the "# Project memory" header is there,
// which keeps a partial file from wiping the project.
TEST_F(MemoryMarkdownTest, ReadBackMergesHandEdits) {
  // Longer than the limit of 1000 characters, so the item must end up 200 characters shorter than
  // the line.
  const std::string long_line(1200, 'x');
  // Where one id stands on several lines, a line equal to the stored text is no edit: of "First
  // edit", "Original" and "Second edit" the last one wins. Deleting "Newer" clears the way for
  // "Older", which had pointed to it. Markers need at least 4 characters, so "m:abc" stays in the
  // text while "m:a1aa" is taken out.
  const ReadBackCase cases[] = {
      {"unmarked line under Recipes is a new skill",
       {{"a1aa", "project", "Keep it", 1}},
       layout({"- Keep it <!-- m:a1aa -->"}, {"- Run make test first"}),
       {"project Keep it", "skill Run make test first"}},
      {"changed text of a marked line",
       {{"a1aa", "project", "Old text", 1}},
       layout({"- New   text <!-- m:a1aa -->"}),
       {"project New text"}},
      {"marked line moved to History",
       {{"a1aa", "project", "Shipped 1.0", 1}},
       layout({}, {}, {"- Shipped 1.0 <!-- m:a1aa -->"}),
       {"episode Shipped 1.0"}},
      {"deleted marked line brings back what it superseded",
       {{"o1aa", "project", "Older", 1, "n1aa"}, {"n1aa", "project", "Newer", 2}},
       layout({}),
       {"project Older"}},
      {"without the header nothing is deleted",
       {{"a1aa", "project", "Stays", 1}, {"b1aa", "project", "Changed", 2}},
       "## Rules and decisions\n- Changed again <!-- m:b1aa -->\n",
       {"project Stays", "project Changed again"}},
      {"a line of only a secret deletes its item",
       {{"a1aa", "project", "Something", 1}},
       layout({"- ghp_abcdefghijklmnopqrstuvwx <!-- m:a1aa -->", "- sk-abcdefghijklmnopqrstu"}),
       {}},
      {"a repeat in other case adds nothing",
       {{"a1aa", "project", "Use Tabs", 1}},
       layout({"- Use Tabs <!-- m:a1aa -->", "- use tabs"}),
       {"project Use Tabs"}},
      {"a long line keeps its first 1000 characters",
       {},
       layout({"- " + long_line}),
       {"project " + std::string(1000, 'x')}},
      {"markers of 3 or 41 characters are text",
       {},
       layout({"- short <!-- m:abc -->", "- long <!-- m:" + std::string(41, 'q') + " -->"}),
       {"project short <!-- m:abc -->", "project long <!-- m:" + std::string(41, 'q') + " -->"}},
      {"the same id twice: the last line that differs wins",
       {{"a1aa", "project", "Original", 1}},
       layout({"- First edit <!-- m:a1aa -->", "- Original <!-- m:a1aa -->", "- Second edit <!-- m:a1aa -->"}),
       {"project Second edit"}},
      {"headings choose kinds by their words",
       {},
       "# Project memory\n## How to deploy\n- item 1\n## Skills\n- item 2\n## Changelog\n- item 3\n"
       "## Events\n- item 4\n## Notes\n- item 5\n## RECIPES\n* item 6\n",
       {"skill item 1", "skill item 2", "episode item 3", "episode item 4", "project item 5", "skill item 6"}},
      {"text outside the layout changes nothing",
       {{"a1aa", "project", "Kept", 1}},
       "# Project memory\nSome notes of mine.\n<!-- a comment\n- not an item\n-->\n### Deeper\n1. numbered\n\n\n"
       "- Kept <!-- m:a1aa -->\n<!-- - one-line comment -->\n",
       {"project Kept"}},
      {"a marked line copied from another project is a new item",
       {{"a1aa", "project", "Mine", 1}},
       layout({"- Mine <!-- m:a1aa -->", "- Theirs <!-- m:zzzzzzzzzzzz -->"}),
       {"project Mine", "project Theirs"}},
      {"an item whose marked line is gone but whose text repeats stays",
       {{"a1aa", "project", "Build with ninja", 1}},
       layout({"- build with NINJA"}),
       {"project Build with ninja"}},
      {"white space and CRLF line ends are read",
       {{"a1aa", "project", "Tidy", 1}},
       "# Project memory\r\n\r\n## Recipes\r\n  -   Tidy   <!--  m:a1aa  -->  \r\n",
       {"skill Tidy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    for (const Row& r : c.before) add(r);
    // A user item is present in each case and must show up neither in the list nor in the file.
    add({"user", "user", "A user item", 0});
    // The order matters: the engine writes its own file first, then the edit replaces it, so
    // sync() sees a change. In cases without rows there is no file yet, and put() makes the
    // folder.
    write();
    put(file, c.edited);
    sync();
    // Items a read-back adds share its time, so their order is open.
    auto now = items();
    auto want = c.after;
    std::sort(now.begin(), now.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(now, want);
    // The file is back in its normal form, every item with its marker.
    EXPECT_EQ(slurp(file), markdown::render(raw_items()));
  }
}

TEST_F(MemoryMarkdownTest, NewLineGetsFileDefaultsAndNow) {
  add({"a1aa", "project", "Old", 1});
  write();
  put(file, layout({"- Old <!-- m:a1aa -->"}, {"- Deploy on Fridays never"}));
  // Taken before the sync, so it is a lower bound for the time of the new item.
  auto before = now_ms();
  sync();
  auto list = raw_items();
  ASSERT_EQ(list.size(), 2u);
  // The list is oldest first and the other item dates from 1, so the added one is second.
  const MemoryItem& added = list[1];
  EXPECT_EQ(added.kind, MemoryKind::Skill);
  EXPECT_EQ(added.scope, "project");
  EXPECT_EQ(added.project, key);
  // The app tells where an item came from: "file" for hand edits, against "quodex" for the rows
  // added by this fixture.
  EXPECT_EQ(added.app, "file");
  EXPECT_EQ(added.importance, 3);
  EXPECT_GE(added.created_at, before);
  EXPECT_EQ(added.created_at, added.updated_at);
  EXPECT_EQ(slurp(file), layout({"- Old <!-- m:a1aa -->"}, {"- Deploy on Fridays never <!-- m:" + added.id + " -->"}));
}

TEST_F(MemoryMarkdownTest, UnchangedFileIsNeitherMergedNorRewritten) {
  add({"a1aa", "project", "Stable", 1});
  write();
  // The database moves on without the file; an unchanged file must not
  // undo that.
  {
    auto db = st->lock();
    ASSERT_TRUE(db->exec("UPDATE items SET content = 'Moved on' WHERE id = 'a1aa'"));
  }
  std::string written = slurp(file);
  // If the file were merged here, its marked line "Stable" would overwrite "Moved on". The skip
  // also covers the rewrite: the file keeps the old text although the store would render another.
  sync();
  EXPECT_EQ(items(), (std::vector<std::string>{"project Moved on"}));
  EXPECT_EQ(slurp(file), written);
}

TEST_F(MemoryMarkdownTest, UnreadableFileChangesNothing) {
  add({"a1aa", "project", "Stays", 1});
  write();
  // The bytes FF and FE never occur in UTF-8. The header is present and the marked line is
  // missing, so a reader that kept the valid part would delete the item.
  put(file, "# Project memory\n\xff\xfe not text\n");
  sync();
  EXPECT_EQ(items(), (std::vector<std::string>{"project Stays"}));
  EXPECT_EQ(slurp(file), "# Project memory\n\xff\xfe not text\n");
}

TEST_F(MemoryMarkdownTest, LinksAreNeverFollowed) {
  add({"a1aa", "project", "Secret plan", 1});
  fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Written so that following the link would show: the header is there and a1aa is not, so a
  // read-back would delete "Secret plan" and add "planted line".
  put(elsewhere / "memory.md", "# Project memory\n- planted line\n");

  // .tessivar as a link to another folder.
  fs::create_directory_symlink(elsewhere, project / ".tessivar");
  auto w = write_project_file(*st, key);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "file");
  EXPECT_TRUE(w.error().message.starts_with("Could not write " + file.string() + ": ")) << w.error().message;
  EXPECT_EQ(slurp(elsewhere / "memory.md"), "# Project memory\n- planted line\n");
  EXPECT_EQ(project_file::read(project), std::nullopt);
  // The temporary lock lives until the end of the full statement, so it is held during the whole
  // call. The result is a success that holds false: nothing was taken from the file.
  auto read_back = markdown::read_back(st->lock().db(), key);
  ASSERT_TRUE(read_back);
  EXPECT_FALSE(*read_back);
  EXPECT_EQ(items(), (std::vector<std::string>{"project Secret plan"}));

  // memory.md as a link to a file outside.
  fs::remove(project / ".tessivar");
  fs::create_directory(project / ".tessivar");
  fs::create_symlink(elsewhere / "memory.md", file);
  w = write_project_file(*st, key);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "file");
  EXPECT_EQ(slurp(elsewhere / "memory.md"), "# Project memory\n- planted line\n");
  // The link is left in place: the write refuses it rather than putting a regular file over it.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(project_file::read(project), std::nullopt);
  EXPECT_EQ(items(), (std::vector<std::string>{"project Secret plan"}));
}

TEST_F(MemoryMarkdownTest, FifoAtTheFileNeverBlocks) {
  add({"a1aa", "project", "Pipe dream", 1});
  fs::create_directories(project / ".tessivar");
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and here none ever comes. A blocking
  // open would hang the test, so the time check at the end only catches calls that return late.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(project_file::read(project), std::nullopt);
  // Reading and writing differ here: the sync treats the FIFO as no readable file and succeeds,
  // while the write reports a failure.
  auto synced = markdown::sync_project_file(*st, key);
  EXPECT_TRUE(synced);
  auto w = write_project_file(*st, key);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(MemoryMarkdownTest, FailedWriteKeepsTheUsersFile) {
  add({"a1aa", "project", "Kept", 1});
  write();
  // The unmarked line exists only in this file, so a write that damaged the file would lose it for
  // good.
  const std::string mine = layout({"- Kept <!-- m:a1aa -->", "- my own line"});
  put(file, mine);
  // A file size limit makes the write itself fail, for any user (root
  // included), after the temp file is made.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. When it is ignored, the write call returns an error that
  // the engine can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // 64 bytes are fewer than the intro line alone, so no version of the file fits. Only the soft
  // limit is lowered, which lets the process raise it again without special rights.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = write_project_file(*st, key);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit and the handler hold for the whole process, so both are put back before an ASSERT
  // can leave the test.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "file");
  EXPECT_NE(w.error().message.find("os error"), std::string::npos) << w.error().message;
  EXPECT_EQ(slurp(file), mine);
  EXPECT_EQ(std::distance(fs::directory_iterator(project / ".tessivar"), fs::directory_iterator()), 1)
      << "the temp file is gone";
}

TEST_F(MemoryMarkdownTest, HandAddedLineSurvivesARemember) {
  add({"a1aa", "project", "First", 1});
  write();
  put(file, layout({"- First <!-- m:a1aa -->", "- Added by hand"}));
  records::api::NewItem item;
  item.type = "rule";
  item.content = "Remembered after the edit";
  item.project = key;
  // The hand-added line is not in the store yet. remember() has to take it in before it rewrites
  // the file, or the rewrite would drop it.
  auto stored = remember(*st, item);
  ASSERT_TRUE(stored) << stored.error().message;
  // The two new items may share a millisecond, so their order is open.
  auto now = items();
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now,
            (std::vector<std::string>{"project Added by hand", "project First", "project Remembered after the edit"}));
  EXPECT_EQ(slurp(file), markdown::render(raw_items()));
}

// Writers each rewrite the file another writer may be about to read back:
// a copy read before the writer's turn would take the newer items for hand
// deletions. Every item the store acknowledged must still be there, and
// a real hand edit afterwards still counts.
TEST_F(MemoryMarkdownTest, ConcurrentWritersAndAListerLoseNoAcknowledgedItem) {
  constexpr int kWriters = 4;
  constexpr int kEach = 30;
  // Each writer thread fills only its own slot, and the lister uses the extra failures slot at
  // index kWriters, so the vectors need no lock.
  std::vector<std::vector<std::string>> acknowledged(kWriters);
  std::vector<std::string> failures[kWriters + 1];
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it. The rest is captured by
    // reference and lives until the threads are joined.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        records::api::NewItem item;
        item.type = "rule";
        // The text is unique for each writer and round, so no item can pass as a repeat of
        // another.
        item.content = "Rule " + std::to_string(i) + " of writer " + std::to_string(w);
        item.project = key;
        auto stored = remember(*st, item);
        if (stored) acknowledged[w].push_back(stored->id);
        else failures[w].push_back(stored.error().message);
      }
      --writing;
    });
  }
  threads.emplace_back([&] {
    records::ItemsQuery query;
    query.project = key;
    // The lister stops when the last writer has counted itself down to 0, and the number of rounds
    // is capped as well.
    for (int round = 0; round < 100'000 && writing > 0; ++round) {
      auto listed = list_items(*st, query);
      if (!listed) failures[kWriters].push_back(listed.error().message);
    }
  });
  // The joins must come before the checks: after them the vectors can be read without a race.
  for (auto& t : threads) t.join();

  for (const auto& f : failures) EXPECT_EQ(f, std::vector<std::string>{});
  std::set<std::string> listed;
  for (const auto& item : raw_items()) listed.insert(item.id);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(acknowledged[w].size(), std::size_t{kEach}) << "writer " << w;
    for (const auto& id : acknowledged[w]) EXPECT_TRUE(listed.contains(id)) << "writer " << w << " lost " << id;
  }
  // 4 × 30 = 120. An exact match also rules out extra items, such as a line read back a second
  // time under a new id.
  EXPECT_EQ(listed.size(), std::size_t{kWriters * kEach});
  EXPECT_EQ(slurp(file), markdown::render(raw_items()));

  // The user deletes one line and adds another.
  std::string text = slurp(file);
  auto gone = raw_items().front();
  auto line = text.find("- " + gone.content + " <!-- m:" + gone.id + " -->\n");
  ASSERT_NE(line, std::string::npos);
  // The count runs up to and including the line break, so no empty line is left behind.
  text.erase(line, text.find('\n', line) + 1 - line);
  // Appended at the end, the line falls under History. Only its text is checked below, not its
  // kind.
  text += "- Added by hand after the rush\n";
  put(file, text);
  sync();
  listed.clear();
  std::vector<std::string> contents;
  for (const auto& item : raw_items()) {
    listed.insert(item.id);
    contents.push_back(item.content);
  }
  EXPECT_FALSE(listed.contains(gone.id));
  // One item went and one came, so the count is 120 again and proves nothing alone; the checks
  // around it show which items changed.
  EXPECT_EQ(listed.size(), std::size_t{kWriters * kEach});
  EXPECT_NE(std::find(contents.begin(), contents.end(), "Added by hand after the rush"), contents.end());
}

// A write cut short (the engine killed between the temp file and the
// rename) leaves memory.md.tmp behind; the next write goes through the
// same name, so leftovers never pile up in the user's folder, and a link
// planted there is replaced, not written through.
TEST_F(MemoryMarkdownTest, WritesUseOneTempNameAndReplaceALeftover) {
  add({"a1aa", "project", "Only line", 1});
  fs::create_directories(project / ".tessivar");
  put(project / ".tessivar" / "memory.md.tmp", "half a file from a killed engine");
  write();
  put(file, slurp(file) + "- Added by hand\n");
  sync();
  // If each write used a temp name of its own and left it behind, the folder listing below would
  // show it.
  for (int i = 0; i < 5; ++i) write();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(project / ".tessivar")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"memory.md"});
  EXPECT_EQ(slurp(file), markdown::render(raw_items()));

  fs::path outside = dir.path() / "outside.txt";
  put(outside, "not ours");
  fs::create_symlink(outside, project / ".tessivar" / "memory.md.tmp");
  write();
  EXPECT_EQ(slurp(outside), "not ours");
  // symlink_status looks at the link itself, where a plain exists() on the path would follow it to
  // its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / ".tessivar" / "memory.md.tmp")));
  EXPECT_EQ(slurp(file), markdown::render(raw_items()));
}

// Parses text alone, without a store. Lines before any heading and lines under an unknown heading
// both count as Project, so "Nothing special" ends the History section. "-no space" and a bare "-
// " are no items, and the last line is read without a line break at its end.
TEST(MemoryMarkdownParse, CommentsHeadingsAndItemLines) {
  auto p = markdown::parse(
      "intro\n- before any heading\n## History\n<!--\n- hidden\n-->\n- seen <!-- m:abcd -->\n-no space\n- \n"
      "## Nothing special\n* star item");
  // Entries are returned even without the header; the flag is separate. The header may have white
  // space around it but must match in case.
  EXPECT_FALSE(p.header_seen);
  using E = markdown::Entry;
  EXPECT_EQ(p.entries, (std::vector<E>{{"before any heading", std::nullopt, MemoryKind::Project},
                                       {"seen", "abcd", MemoryKind::Episode},
                                       {"star item", std::nullopt, MemoryKind::Project}}));
  EXPECT_TRUE(markdown::parse("  # Project memory  \n").header_seen);
  EXPECT_FALSE(markdown::parse("# project memory\n").header_seen);
}

}  // namespace
}  // namespace tessivar::memory
