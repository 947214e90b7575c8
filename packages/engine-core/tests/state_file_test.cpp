/*
 * Checks how state files are read, replaced and set aside, using real files in temporary folders.
 * New content goes to a temp file beside the target and takes its place by a rename, so the tests
 * look at the target, its mode and the temp name after each success or failure. StateFile adds a
 * memory to this: when a load fails, or the caller marks the content unreadable, the next save
 * first moves the old file to a .bad name and logs it. Two writers racing on one path must each
 * leave a whole version.
 */
#include "files/state_file.hpp"

#include "base/os_error.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace tessivar::files {
namespace {

using namespace testing;

TEST(OsError, TextAndNumber) {
  EXPECT_EQ(os_error::text(ENOENT), "No such file or directory (os error 2)");
  // last() takes its number from errno, so errno is set by hand directly before the call.
  errno = EACCES;
  EXPECT_EQ(os_error::last(), "Permission denied (os error 13)");
}

// Turns every read error into a fixed text, so a failed comparison prints something useful and a
// test can also expect the file to be absent.
std::string content_of(const Path& p) {
  auto bytes = read(p);
  return bytes ? *bytes : "<unreadable>";
}

// kAppend adds .tmp to the whole name, while kStem swaps out the last extension: a.b.json becomes
// a.b.tmp. A name without an extension gets .tmp added under kStem too.
TEST(StateFile, TempNamePolicies) {
  const struct {
    const char* file;
    TempName policy;
    const char* temp;
  } cases[] = {
      {"/d/hub.json", TempName::kAppend, "/d/hub.json.tmp"},
      {"/d/hub.json", TempName::kStem, "/d/hub.tmp"},
      {"/d/a.b.json", TempName::kStem, "/d/a.b.tmp"},
      {"/d/queue.jsonl", TempName::kAppend, "/d/queue.jsonl.tmp"},
      {"/d/plain", TempName::kStem, "/d/plain.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_path(c.file, c.policy), Path(c.temp)) << c.file;
}

TEST(StateFile, CreatesFoldersAndFileWithTheirModes) {
  TempDir dir;
  // The mode checks below are exact, so the umask must not clip any bits. Under a umask of 027,
  // for example, the requested 0644 would come out as 0640.
  OpenUmask umask_open;
  Path file = dir / "a/b/c/state.json";
  ASSERT_TRUE(write(file, "{}"));
  EXPECT_EQ(content_of(file), "{}");
  // Each folder made on the way gets 0700, not just the innermost one.
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / folder), 0700u) << folder;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/c/state.json.tmp"));

  Path shared = dir / "a/b/c/notes.txt";
  ASSERT_TRUE(write(shared, "x", {.temp = TempName::kStem, .mode = 0644}));
  EXPECT_EQ(mode_of(shared), 0644u);
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/c/notes.tmp"));
}

TEST(StateFile, ExistingFolderKeepsItsMode) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
  // mkdir filters its mode through the umask; chmod does not, so this makes the starting mode
  // exactly 0755.
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
  ASSERT_TRUE(write(dir / "open/f", "1"));
  EXPECT_EQ(mode_of(dir / "open"), 0755u);
}

// A leftover temp file with a wider mode must not lend it to the new file.
TEST(StateFile, LeftoverTempDoesNotLendItsMode) {
  TempDir dir;
  OpenUmask umask_open;
  // This is the name kAppend gives the temp file of s.json, so the write meets the leftover.
  put(dir / "s.json.tmp", "old temp");
  ASSERT_EQ(::chmod((dir / "s.json.tmp").c_str(), 0666), 0);
  ASSERT_TRUE(write(dir / "s.json", "new"));
  EXPECT_EQ(mode_of(dir / "s.json"), 0600u);
  EXPECT_EQ(content_of(dir / "s.json"), "new");
}

TEST(StateFile, ReplacesAnExistingFile) {
  TempDir dir;
  // The old content is longer than the new, so writing over it in place without cutting it would
  // leave a tail.
  put(dir / "s.json", "old and much longer content");
  ASSERT_TRUE(write(dir / "s.json", "new"));
  EXPECT_EQ(content_of(dir / "s.json"), "new");
}

TEST(StateFile, ErrorsCarryTheOsText) {
  TempDir dir;
  put(dir / "file", "x");
  // "file" is a regular file, so the folder file/sub cannot be made and the error comes before any
  // content is written.
  auto folder = write(dir / "file/sub/s.json", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Not a directory (os error 20)");

  // The rename onto a folder fails, and the temp file goes with it.
  ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0700), 0);
  put(dir / "taken/inside", "x");
  auto renamed = write(dir / "taken", "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(std::filesystem::exists(dir / "taken.tmp"));
}

// A file written in pieces shows its old content until the commit, and a
// writer dropped without one leaves neither the new bytes nor its temp file.
TEST(StateFile, PiecewiseWriteAppearsWholeOrNotAtAll) {
  TempDir dir;
  put(dir / "m.glb", "previous model");
  {
    // The inner scope ends the writer's life without a commit, which is the dropped case.
    auto w = AtomicWriter::open(dir / "m.glb");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("half of a "));
    EXPECT_EQ(content_of(dir / "m.glb"), "previous model");
  }
  EXPECT_EQ(content_of(dir / "m.glb"), "previous model");
  EXPECT_FALSE(std::filesystem::exists(dir / "m.glb.tmp"));

  // The folder deep does not exist yet; opening the writer creates it.
  auto w = AtomicWriter::open(dir / "deep/m.glb");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write("new "));
  ASSERT_TRUE(w->write("model"));
  ASSERT_TRUE(w->commit());
  EXPECT_EQ(content_of(dir / "deep/m.glb"), "new model");
  // A commit ends the writer: later writes are refused and the committed file stays as it is.
  EXPECT_FALSE(w->write("more"));
}

// An adopted file keeps its bytes, gains the written ones at its end and
// moves over the target at the commit; dropped, it is removed.
TEST(StateFile, AdoptedFileIsAppendedToAndMovedIntoPlace) {
  TempDir dir;
  put(dir / "video.mp4", "previous video");
  put(dir / "download.part", "downloaded ");
  {
    // The target comes first and the adopted file second. From here the writer owns download.part
    // and decides whether it is moved or removed.
    auto w = AtomicWriter::adopt(dir / "video.mp4", dir / "download.part");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("mark"));
    EXPECT_EQ(content_of(dir / "video.mp4"), "previous video");
    // The writer is destroyed right after this, and its clean-up must not touch the file it has
    // just moved.
    ASSERT_TRUE(w->commit());
  }
  EXPECT_EQ(content_of(dir / "video.mp4"), "downloaded mark");
  EXPECT_FALSE(std::filesystem::exists(dir / "download.part"));

  put(dir / "dropped.part", "dropped");
  {
    auto w = AtomicWriter::adopt(dir / "video.mp4", dir / "dropped.part");
    ASSERT_TRUE(w);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "dropped.part"));
  EXPECT_EQ(content_of(dir / "video.mp4"), "downloaded mark");

  // Adopting does not create the file, so a missing one fails here and not at the first write.
  auto missing = AtomicWriter::adopt(dir / "video.mp4", dir / "gone.part");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

// Many threads replace one file while others read it: every read sees one
// whole version, every write succeeds, and no temp file is left.
TEST(StateFile, ConcurrentWritersNeverMixVersions) {
  TempDir dir;
  Path file = dir / "shared.json";
  // Each version is one letter repeated, so a second letter in a read means that two writers were
  // mixed. Writer 2 in round 3 gives 65536 + 14 + 3 = 65553 times 'c'.
  auto version = [](int writer, int round) {
    return std::string(64 * 1024 + writer * 7 + round, static_cast<char>('a' + writer));
  };
  constexpr int kWriters = 8;
  constexpr int kRounds = 40;
  // The file exists before the reader starts, so a read that finds nothing is a real failure.
  ASSERT_TRUE(write(file, version(0, 0)));

  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::string got = content_of(file);
      // An empty string has no second letter and would pass the search, so it is tested by itself.
      // A failed read counts as torn too, since "<unreadable>" is made of different letters.
      if (got.empty() || got.find_first_not_of(got[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r)
        if (!write(file, version(w, r))) ++failures;
    });
  }
  // The writers finish first, then the reader is told to stop and joined. The counters are read
  // when no thread can change them.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  std::string last = content_of(file);
  ASSERT_FALSE(last.empty());
  // Which writer comes last is not fixed, so only the wholeness of the final version is checked.
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "shared.json.tmp"));
}

TEST(StateFile, ReadTellsMissingFromUnreadable) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  put(dir / "f", "bytes");
  EXPECT_EQ(read(dir / "nothing").error(), ReadError::kMissing);
  // A folder is there but cannot be read as a file, which must not look like a file that was never
  // written.
  EXPECT_EQ(read(dir / "folder").error(), ReadError::kUnreadable);
  EXPECT_EQ(content_of(dir / "f"), "bytes");
}

std::string engine_log(const TempHome& home) { return content_of(home.path() / ".tessivar/engine/logs/engine.log"); }

TEST(StateFile, MalformedFileIsSetAsideOnceBeforeTheFirstSave) {
  // The temporary home is set up before any state file is used, as engine_log looks for the log
  // under it.
  TempHome home;
  TempDir dir;
  StateFile state(dir / "prefs.json");
  put(state.path(), "{broken");
  auto loaded = state.load();
  ASSERT_TRUE(loaded);
  state.mark_unreadable();  // the caller's parser refused it

  ASSERT_TRUE(state.save("{\"v\":1}"));
  EXPECT_EQ(content_of(dir / "prefs.json.bad"), "{broken");
  EXPECT_EQ(content_of(state.path()), "{\"v\":1}");
  ASSERT_TRUE(state.save("{\"v\":2}"));
  // If the second save set the file aside again, the .bad file would now hold {"v":1}.
  EXPECT_EQ(content_of(dir / "prefs.json.bad"), "{broken");
  EXPECT_EQ(content_of(state.path()), "{\"v\":2}");

  std::string log = engine_log(home);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("prefs.json.bad"), std::string::npos) << log;
}

TEST(StateFile, MissingOrGoodFileIsNeverSetAside) {
  TempHome home;
  TempDir dir;
  StateFile missing(dir / "a.json");
  // load() fails for a missing file as well, but that does not arm the setting aside, so the save
  // simply creates it.
  EXPECT_FALSE(missing.load());
  ASSERT_TRUE(missing.save("1"));
  StateFile good(dir / "a.json");
  EXPECT_EQ(good.load().value_or(""), "1");
  ASSERT_TRUE(good.save("2"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json.bad"));
  // The log was not even created, and content_of shows a missing file as this text.
  EXPECT_EQ(engine_log(home), "<unreadable>");
}

// A path that cannot be read at all (here a folder) is set aside as well.
TEST(StateFile, UnreadableFileIsSetAside) {
  TempHome home;
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "s.json").c_str(), 0700), 0);
  StateFile state(dir / "s.json");
  // No mark_unreadable() here: load() itself notes that something is there which it cannot read.
  EXPECT_FALSE(state.load());
  ASSERT_TRUE(state.save("ok"));
  // The folder is renamed as it is, which frees the path for the new file.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "s.json.bad"));
  EXPECT_EQ(content_of(state.path()), "ok");
}

}  // namespace
}  // namespace tessivar::files
