// The memory database: a fresh folder's schema and modes, a reopen that
// keeps data, a failed open mended without a restart, rows written by hand
// read back with their clamps and type rules, and the full-text triggers.
#include "memory/memory.hpp"

#include "memory_test_store.hpp"
#include "records/api/memory.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::memory {
namespace {

namespace fs = std::filesystem;

// Permission bits of a path, or 0 when stat fails, so a missing file can never pass for one with
// mode 0600. The mask drops the file type bits that st_mode also carries.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

using test_store::scalar;

// Takes the store's lock for the length of the script, so tests call it before they lock the store
// themselves. A failed assertion here leaves only this helper, and the test goes on.
void exec(MemoryStore& store, const std::string& script) {
  auto db = store.lock();
  auto done = db->exec(script);
  ASSERT_TRUE(done) << done.error();
}

// The tests reach the store through a StoreCell on the default path, inside a temporary home.
// Nothing is opened until a test asks the cell for its store.
class MemoryStoreTest : public ::testing::Test {
 protected:
  // The reference points to the store the cell holds, so it is good for as long as the fixture
  // lives.
  MemoryStore& opened() {
    auto s = cell.store();
    if (!s) ADD_FAILURE() << s.error().message;
    return **s;
  }

  // The order of these members matters: home must exist before folder reads its path and before
  // db_path() is evaluated for cell.
  testing::TempHome home;
  fs::path folder = home.path() / ".tessivar" / "engine" / "memory";
  StoreCell cell{db_path()};
};

TEST_F(MemoryStoreTest, FirstUseCreatesThePrivateDatabaseWithItsSchema) {
  EXPECT_EQ(db_path(), folder / "memory.db");
  // Building the cell has created nothing yet; the first store() call makes the folder and the
  // file.
  ASSERT_FALSE(fs::exists(folder));
  MemoryStore& s = opened();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "memory.db"), 0600u);
  // The write goes through the write-ahead log, so the -wal and -shm files exist when their modes
  // are read below.
  exec(s,
       "INSERT INTO items (id, kind, scope, content, created_at, updated_at) VALUES ('a', 'user', 'user', 'x', 1, 1)");
  EXPECT_EQ(mode_of(folder / "memory.db-wal"), 0600u);
  EXPECT_EQ(mode_of(folder / "memory.db-shm"), 0600u);

  auto db = s.lock();
  EXPECT_EQ(scalar(db.db(), "PRAGMA user_version"), "2");
  EXPECT_EQ(scalar(db.db(), "PRAGMA journal_mode"), "wal");
  // The filter leaves out the tables FTS5 keeps behind items_fts and SQLite's own objects. The
  // inner ORDER BY fixes the order of the names, so a new table, index or trigger must be added to
  // the expected list in its place.
  EXPECT_EQ(
      scalar(db.db(),
             "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type IN "
             "('table', 'index', 'trigger') AND name NOT LIKE 'items_fts_%' AND name NOT LIKE "
             "'sqlite_%' ORDER BY name)"),
      "import_batches items items_ad items_ai items_au items_equal items_fts items_project items_run project_files");
  // The insert above named no uses, tags or importance, so this reads the column defaults: 0, an
  // empty text and 3.
  EXPECT_EQ(scalar(db.db(), "SELECT uses || ' ' || tags || '|' || importance FROM items"), "0 |3");
}

TEST_F(MemoryStoreTest, SecondCallReturnsTheSameStore) {
  MemoryStore* first = &opened();
  EXPECT_EQ(&opened(), first);
}

// Opens the file directly instead of through the cell. The first store is destroyed at the end of
// the block, so the item can only come back from disk.
TEST_F(MemoryStoreTest, ReopenKeepsData) {
  {
    auto s = open_store(db_path());
    ASSERT_TRUE(s) << s.error().message;
    exec(**s,
         "INSERT INTO items (id, kind, scope, content, created_at, updated_at) VALUES ('k', 'skill', 'user', "
         "'keep me', 5, 6)");
  }
  auto again = open_store(db_path());
  ASSERT_TRUE(again) << again.error().message;
  auto item = get_item(**again, "k");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->content, "keep me");
  EXPECT_EQ(item->kind, MemoryKind::Skill);
  auto db = (*again)->lock();
  EXPECT_EQ(scalar(db.db(), "PRAGMA user_version"), "2");
}

// A plain file with the folder's name makes creating the folder fail. The same cell is then asked
// three times: twice with the obstacle in place, and once after it is gone, when it must open
// normally.
TEST_F(MemoryStoreTest, FailedOpenIsTriedAgainOnTheNextCall) {
  fs::create_directories(folder.parent_path());
  std::ofstream(folder) << "a file where the folder belongs";
  auto failed = cell.store();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "storage");
  EXPECT_NE(failed.error().message.find("os error"), std::string::npos) << failed.error().message;
  EXPECT_FALSE(cell.store()) << "a failure is not kept as a store";

  fs::remove(folder);
  auto mended = cell.store();
  ASSERT_TRUE(mended) << mended.error().message;
  EXPECT_TRUE(fs::exists(folder / "memory.db"));
}

// SQLite does not read the header until it first needs the file, so opening has to include a real
// read for this to fail here and not at a later query.
TEST_F(MemoryStoreTest, DatabaseThatIsNoDatabaseFailsAsStorage) {
  fs::create_directories(folder);
  std::ofstream(folder / "memory.db") << std::string(4096, 'x');
  auto failed = cell.store();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "storage");
  EXPECT_FALSE(failed.error().message.empty());
}

// The rows go in by SQL, past the checks of remember(). Reading must therefore bring them into
// range: importance 0 becomes 1 and 9 becomes 5, tags split at white space, and blank tags give an
// empty list.
TEST_F(MemoryStoreTest, RowsWrittenByHandReadWithTheirRules) {
  MemoryStore& s = opened();
  exec(s, R"(INSERT INTO items (id, kind, scope, project, content, tags, app, importance, created_at, updated_at,
                               last_used_at, uses, supersedes, superseded_by) VALUES
    ('memo', 'memo', 'project', '/p', 'old', 'two  words', 'quodex', 0, 10, 11, NULL, 0, NULL, 'newer'),
    ('high', 'episode', 'user', NULL, 'high', '  ', NULL, 9, 12, 13, 14, 2, 'memo', NULL))");
  auto memo = get_item(s, "memo");
  ASSERT_TRUE(memo) << memo.error().message;
  // The stored word "memo" reads as the project kind, although parse_kind refuses it as input.
  EXPECT_EQ(memo->kind, MemoryKind::Project);
  EXPECT_EQ(memo->importance, 1);
  EXPECT_EQ(memo->tags, (std::vector<std::string>{"two", "words"}));
  EXPECT_EQ(memo->superseded_by, "newer") << "a superseded item is fetched like any other";
  EXPECT_EQ(memo->last_used_at, std::nullopt);

  auto high = get_item(s, "high");
  ASSERT_TRUE(high) << high.error().message;
  EXPECT_EQ(high->importance, 5);
  EXPECT_TRUE(high->tags.empty());
  EXPECT_EQ(high->last_used_at, 14);
  EXPECT_EQ(high->project, std::nullopt);
  // The compact writer keeps the record's own field order and writes unset fields as null.
  EXPECT_EQ(json::write_compact(*high),
            R"({"id":"high","type":"episode","scope":"user","project":null,"content":"high","tags":[],"app":null,)"
            R"("run":null,"agent":null,"importance":5,"createdAt":12,"updatedAt":13,"lastUsedAt":14,"uses":2,)"
            R"("supersedes":"memo","supersededBy":null})");
  // The value form sorts its keys, so agent and app come before content. The first 41 characters
  // end right after "high".
  EXPECT_EQ(json::to_value(*high).dump().substr(0, 41), R"({"agent":null,"app":null,"content":"high")");

  auto missing = get_item(s, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (MemoryError{FailureKind::not_found, "not_found", "No memory item with this id."}));
}

// SQLite accepts the text 'soon' for created_at, so the type is checked on reading. The sound row
// is not returned alone: one bad value fails the list, and the message names the column.
TEST_F(MemoryStoreTest, ValueOfTheWrongTypeFailsTheWholeList) {
  MemoryStore& s = opened();
  exec(s, R"(INSERT INTO items (id, kind, scope, project, content, created_at, updated_at) VALUES
    ('good', 'project', 'project', '/p', 'fine', 1, 1),
    ('bad', 'project', 'project', '/p', 'later', 'soon', 2))");
  auto db = s.lock();
  auto items = list_project_items(db.db(), "/p");
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().code, "storage");
  EXPECT_NE(items.error().message.find("column 10"), std::string::npos) << items.error().message;
}

// Rows are inserted out of order. 'old' and 'other' have the earliest times, so either would come
// first if superseded items or other projects were let through.
TEST_F(MemoryStoreTest, ProjectItemsAreCurrentOnesOldestFirst) {
  MemoryStore& s = opened();
  exec(s, R"(INSERT INTO items (id, kind, scope, project, content, created_at, updated_at, superseded_by) VALUES
    ('b', 'skill', 'project', '/p', 'second', 20, 20, NULL),
    ('a', 'project', 'project', '/p', 'first', 10, 10, NULL),
    ('old', 'project', 'project', '/p', 'gone', 5, 5, 'a'),
    ('other', 'project', 'project', '/q', 'elsewhere', 1, 1, NULL))");
  auto db = s.lock();
  auto items = list_project_items(db.db(), "/p");
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].id, "a");
  EXPECT_EQ((*items)[1].id, "b");
}

TEST_F(MemoryStoreTest, IndexFollowsContentAndTagsOnly) {
  MemoryStore& s = opened();
  exec(s,
       "INSERT INTO items (id, kind, scope, content, tags, created_at, updated_at) VALUES ('f', 'user', 'user', "
       "'alpha words', 'tagged', 1, 1)");
  // Locks for one query at a time, so exec() can take the lock between two calls.
  auto hits = [&](const char* term) {
    auto db = s.lock();
    return scalar(db.db(), std::string("SELECT count(*) FROM items_fts WHERE items_fts MATCH '") + term + "'");
  };
  EXPECT_EQ(hits("alpha"), "1");
  EXPECT_EQ(hits("tagged"), "1");
  exec(s, "UPDATE items SET importance = 5 WHERE id = 'f'");
  EXPECT_EQ(hits("alpha"), "1");
  // Replacing the content must take the old words out of the index as well as put the new ones in,
  // so both are searched.
  exec(s, "UPDATE items SET content = 'beta words' WHERE id = 'f'");
  EXPECT_EQ(hits("alpha"), "0");
  EXPECT_EQ(hits("beta"), "1");
  exec(s, "DELETE FROM items WHERE id = 'f'");
  EXPECT_EQ(hits("beta"), "0");
}

// The first transaction leaves its block without a commit, and its destructor rolls it back. The
// second can begin only because the first has ended, as SQLite does not nest BEGIN.
TEST_F(MemoryStoreTest, TransactionRollsBackWhenNotCommitted) {
  MemoryStore& s = opened();
  auto db = s.lock();
  {
    auto tx = sql::Transaction::begin(db.db());
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(db->exec("INSERT INTO project_files (project, written_hash) VALUES ('/dropped', 'h')"));
  }
  {
    auto tx = sql::Transaction::begin(db.db());
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(db->exec("INSERT INTO project_files (project, written_hash) VALUES ('/kept', 'h')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(scalar(db.db(), "SELECT group_concat(project) FROM project_files"), "/kept");
}

TEST_F(MemoryStoreTest, StatementsBindEveryValue) {
  MemoryStore& s = opened();
  auto db = s.lock();
  auto insert = db->prepare("INSERT INTO project_files (project, written_hash) VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  // A bound value is never parsed as SQL, so the quote and the DROP stay plain text. The last two
  // checks read the text back unchanged and find the items table still there.
  insert->bind(1, "it's; DROP TABLE items; --").bind(2, "h");
  ASSERT_TRUE(insert->run());
  auto bad = db->prepare("SELECT ?1");
  ASSERT_TRUE(bad);
  // The statement has one parameter, so index 3 is out of range. bind() returns the statement for
  // chaining, and the error waits until step().
  bad->bind(3, std::int64_t{1});
  auto step = bad->step();
  ASSERT_FALSE(step) << "a bind out of range is reported by the step";
  EXPECT_EQ(scalar(db.db(), "SELECT project FROM project_files"), "it's; DROP TABLE items; --");
  EXPECT_EQ(scalar(db.db(), "SELECT count(*) FROM items"), "0");
}

// Looking for an equal text and inserting a new one must happen as one step. Otherwise two threads
// could both find nothing and store two rows.
TEST_F(MemoryStoreTest, ConcurrentRemembersOfOneTextMerge) {
  MemoryStore& s = opened();
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      records::api::NewItem item;
      item.type = "rule";
      item.content = i % 2 ? "Same RULE for all" : "same rule for all";
      // The eight threads carry 1, 2, 3, 4, 5, 1, 2, 3. The one row must end at 5 in whatever
      // order they run, so a merge keeps the higher importance.
      item.importance = static_cast<std::uint8_t>(i % 5 + 1);
      auto stored = remember(s, item);
      // Each thread writes only its own slot, so ids needs no lock; it is read after all threads
      // are joined. A failed call leaves its slot empty.
      if (stored) ids[i] = stored->id;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  auto db = s.lock();
  EXPECT_EQ(scalar(db.db(), "SELECT count(*) || ' ' || max(importance) FROM items"), "1 5");
}

}  // namespace
}  // namespace tessivar::memory
