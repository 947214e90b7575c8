// A process killed outright after recalls: the use counts commit without a
// sync of the log, so a power cut could take the last of them back, but a
// crash of the process loses nothing, and every other change stays. The
// connection syncs its other commits again after each recall.
#include "memory/memory.hpp"

#include "memory/recall.hpp"
#include "memory_test_store.hpp"
#include "records/api/memory.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tessivar::memory {
namespace {

constexpr int kItems = 20;
constexpr int kRecalls = 30;

std::string scalar(MemoryStore& store, const std::string& query) {
  auto db = store.lock();
  return test_store::scalar(db.db(), query);
}

// The child's work: remember, recall, then tell the parent and wait to be
// killed. It never returns into the test framework.
[[noreturn]] void remember_and_recall(const std::filesystem::path& file, int ready) {
  auto store = open_store(file);
  if (!store) ::_exit(2);
  for (int i = 0; i < kItems; ++i) {
    records::api::NewItem item;
    item.type = "user";
    item.content = "deploy note number " + std::to_string(i);
    if (!remember(**store, item)) ::_exit(3);
  }
  for (int i = 0; i < kRecalls; ++i) {
    records::api::RecallQuery q;
    q.query = "deploy note";
    q.limit = 20;
    q.budget_tokens = 4000;
    if (!recall(**store, q)) ::_exit(4);
  }
  char done = 1;
  if (::write(ready, &done, 1) != 1) ::_exit(5);
  for (;;) ::pause();
}

TEST(MemoryCrashTest, KilledAfterRecallsKeepsItemsAndCounts) {
  testing::TempDir dir;
  std::filesystem::path file = dir / "memory.db";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    remember_and_recall(file, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  char done = 0;
  ssize_t got = ::read(pipe_fds[0], &done, 1);
  ::close(pipe_fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 1) << "the child ended early, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto store = open_store(file);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(scalar(**store, "SELECT count(*) FROM items"), std::to_string(kItems));
  EXPECT_EQ(scalar(**store, "SELECT min(uses) || ' ' || max(uses) FROM items"),
            std::to_string(kRecalls) + " " + std::to_string(kRecalls));
  EXPECT_EQ(scalar(**store, "SELECT count(*) FROM items_fts WHERE items_fts MATCH 'deploy'"), std::to_string(kItems));
  EXPECT_EQ(scalar(**store, "PRAGMA integrity_check"), "ok");
}

TEST(MemoryCrashTest, CommitsSyncAgainAfterARecall) {
  testing::TempDir dir;
  auto store = open_store(dir / "memory.db");
  ASSERT_TRUE(store) << store.error().message;
  // 2 is FULL: every commit syncs the log.
  EXPECT_EQ(scalar(**store, "PRAGMA synchronous"), "2");
  records::api::NewItem item;
  item.type = "user";
  item.content = "deploy with care";
  ASSERT_TRUE(remember(**store, item));
  records::api::RecallQuery q;
  q.query = "deploy";
  auto recalled = recall(**store, q);
  ASSERT_TRUE(recalled) << recalled.error().message;
  ASSERT_EQ(recalled->items.size(), 1u);
  EXPECT_EQ(scalar(**store, "PRAGMA synchronous"), "2");
  EXPECT_EQ(scalar(**store, "SELECT uses FROM items"), "1");

  // Rolled back too: an early return of a recall leaves no unsynced commits
  // behind.
  {
    auto db = (*store)->lock();
    auto tx = sql::Transaction::begin_unsynced(db.db());
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(db->exec("UPDATE items SET uses = 7"));
  }
  EXPECT_EQ(scalar(**store, "PRAGMA synchronous"), "2");
  EXPECT_EQ(scalar(**store, "SELECT uses FROM items"), "1");
}

}  // namespace
}  // namespace tessivar::memory
