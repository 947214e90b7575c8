/*
 * Checks the steps by which the engine's data folders are moved to another place, from refusing a
 * bad target to tidying up after a move that was cut short. The order in real use is visible in
 * the pieces: a target is tested for writing and nesting, the planned moves are narrowed to
 * folders that exist, each folder is renamed or copied, and the finished steps are then either
 * rolled back or their old copies deleted. A record on disk, written before the first folder
 * moves, lets finish_cut_move choose between those two endings later. The last tests cover finding
 * the disk a path belongs to, which rests on the mount table. Almost everything runs on real
 * folders, with links leading out of them to show that nothing beyond a link is copied or deleted.
 */
#include "storage/storage.hpp"

#include "paths/paths.hpp"
#include "platform/volumes.hpp"
#include "storage/move_record.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::storage {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::put;

TEST(CheckWritable, RefusesRelativeAndUnusableTargets) {
  TempDir tmp;
  put(tmp / "file", "x");
  // A folder already has the name of the test file, so creating that file fails with "Is a
  // directory". Unlike a read-only mode, this also stops a test run as root.
  fs::create_directories(tmp / "busy" / ".tessivar-write-test");
  struct Case {
    fs::path target;
    std::string message;
  };
  const Case cases[] = {
      {"Tessivar", "Pick a full folder path, like D:\\Tessivar."},
      {"./Tessivar", "Pick a full folder path, like D:\\Tessivar."},
      {"", "Pick a full folder path, like D:\\Tessivar."},
      {tmp / "file" / "sub", "Could not create " + (tmp / "file" / "sub").string() + ": Not a directory (os error 20)"},
      {tmp / "busy", "Tessivar cannot write to " + (tmp / "busy").string() + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // The first three targets have no root, so they are refused by their form alone. The other two
    // fail at the file system, and the message names the target and carries the OS text.
    auto r = check_writable(c.target);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(CheckWritable, CreatesTheFolderAndLeavesNoTestFile) {
  TempDir tmp;
  auto target = tmp / "new" / "Tessivar";
  ASSERT_TRUE(check_writable(target));
  EXPECT_TRUE(fs::is_directory(target));
  // The check writes a test file to find out whether it can, and has to remove it again: a later
  // move accepts only an empty folder.
  EXPECT_TRUE(fs::is_empty(target));
  ASSERT_TRUE(check_writable(target));  // an existing folder is fine
}

TEST(CheckMoveTarget, RefusesNestedOrFilledTargets) {
  TempDir tmp;
  auto models = tmp / "home" / "models";
  fs::create_directories(models);
  fs::create_directories(tmp / "filled");
  // A single hidden, empty file is enough to make a folder count as filled.
  put(tmp / "filled" / ".hidden", "");
  fs::create_directories(tmp / "empty");
  fs::create_directory_symlink(models, tmp / "into-models");
  fs::create_directory_symlink(tmp / "home", tmp / "into-home");
  fs::create_directory_symlink(tmp / "empty", tmp / "into-empty");
  const std::string inside = "The new folder cannot be inside the current one (or the other way round).";
  struct Case {
    fs::path from, to;
    std::string message;  // empty: passes
  };
  // Paths are compared by whole components: home/models2 starts with the text of home/models but
  // is a sibling, so it passes. The spelling home/./models/ is the current folder itself and
  // counts as inside. The second case is the other way round, with the target holding the source.
  const Case cases[] = {
      {models, models / "sub" / "Data" / "models", inside},
      {models / "sub", tmp / "home", inside},
      {models, tmp / "home" / "." / "models/", inside},
      {models, tmp / "filled", (tmp / "filled").string() + " already has files. Pick an empty folder."},
      {models, tmp / "missing", ""},
      {models, tmp / "empty", ""},
      {models, tmp / "home" / "models2", ""},
      // Where the paths lie, not how they are written: through a link into
      // the current folder, or to a folder that holds it.
      {models, tmp / "into-models" / "sub" / "Data" / "models", inside},
      {models, tmp / "into-home", inside},
      {models, tmp / "into-empty" / "Data" / "models", ""},
  };
  for (const auto& c : cases) {
    // The label and the size are the same in every case, so the outcome depends on the two paths
    // alone.
    Move m{c.from, c.to, "models", 0};
    auto r = check_move_target(std::span<const Move>(&m, 1));
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.to;
      continue;
    }
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(r.error().message, c.message);
  }

  // The first failing move ends the check.
  std::vector<Move> moves = {
      {models, tmp / "empty", "models", 0}, {models, tmp / "filled", "packs", 0}, {models, models / "x", "runtime", 0}};
  // The first move passes and the second fails. The third would fail with the other message, so
  // the text shows where the check stopped.
  auto r = check_move_target(moves);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, (tmp / "filled").string() + " already has files. Pick an empty folder.");
  EXPECT_EQ(r.error().kind, FailureKind::conflict);
  // With no moves there is nothing to refuse.
  EXPECT_TRUE(check_move_target({}));
}

TEST(NextExistingMove, SkipsMissingUnchangedAndNonFolderSources) {
  TempDir tmp;
  put(tmp / "old" / "models" / "a.bin", "12345");
  put(tmp / "old" / "models" / "deep" / "b.bin", "123");
  put(tmp / "old" / "runtime" / "ollama", "1");
  put(tmp / "old" / "notes", "not a folder");
  fs::create_directories(tmp / "same");
  std::vector<PlannedMove> planned = {
      {tmp / "old" / "models", "models", tmp / "new" / "models"},
      {tmp / "old" / "packs", "packs", tmp / "new" / "packs"},  // never created
      {tmp / "same", "packs", tmp / "." / "same/"},             // unchanged
      {tmp / "old" / "notes", "packs", tmp / "new" / "notes"},  // a file
      {tmp / "old" / "runtime", "runtime", tmp / "new" / "runtime"},
  };
  // The cursor is a view over the plan. Each call moves its start past the entries it has looked
  // at, skipped ones included, so the next call goes on from there.
  std::span<const PlannedMove> cursor = planned;
  std::vector<Move> found;
  // Ten rounds are more than the five planned entries. A cursor that failed to advance would then
  // give a wrong count instead of an endless loop.
  for (int i = 0; i < 10; ++i) {
    auto m = next_existing_move(cursor);
    if (!m) break;
    found.push_back(*m);
  }
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].label, "models");
  // The size covers nested files as well: 5 bytes in a.bin and 3 in deep/b.bin make 8.
  EXPECT_EQ(found[0].size, 8u);
  EXPECT_EQ(found[0].to, tmp / "new" / "models");
  EXPECT_EQ(found[1].label, "runtime");
  EXPECT_EQ(found[1].size, 1u);
  // Reaching the end leaves an empty view, so the caller needs no separate index to know that the
  // plan is used up.
  EXPECT_TRUE(cursor.empty());
}

TEST(FolderSize, CountsFilesButNotWhatLinksReach) {
  TempDir tmp;
  put(tmp / "big" / "huge.bin", std::string(100000, 'x'));
  put(tmp / "data" / "three", "abc");
  // Following either link would add 100000 bytes, so a result of 3 shows that just the bytes of
  // "abc" were counted.
  fs::create_directory_symlink(tmp / "big", tmp / "data" / "linked-folder");
  fs::create_symlink(tmp / "big" / "huge.bin", tmp / "data" / "linked-file");
  EXPECT_EQ(folder_size(tmp / "data"), 3u);
  put(tmp / "data" / "nested" / "more", "12");
  EXPECT_EQ(folder_size(tmp / "data"), 5u);
  // A folder that does not exist has size 0 and is not an error.
  EXPECT_EQ(folder_size(tmp / "missing"), 0u);
}

// A source tree with one of each kind a copy can meet: plain, empty, nested and executable files,
// a link to a folder, a relative link and a fifo. The folder outside lies next to src and is
// reached from it only through a link, so its file shows whether a copy or a delete went too far.
struct Tree : TempDir {
  Tree() {
    put(*this / "outside" / "model.gguf", "weights");
    put(*this / "src" / "a.txt", "hello");
    put(*this / "src" / "empty", "");
    put(*this / "src" / "nested" / "deeper" / "b.txt", "world");
    put(*this / "src" / "bin" / "runner", "#!/bin/sh\n");
    fs::permissions(*this / "src" / "bin" / "runner", fs::perms(0755));
    fs::create_directory_symlink(*this / "outside", *this / "src" / "linked");
    fs::create_symlink("a.txt", *this / "src" / "relative-link");
    ::mkfifo((*this / "src" / "fifo").c_str(), 0600);
  }
};

TEST(CopyTree, CopiesFilesFoldersAndLinksAsLinks) {
  Tree t;
  std::uint64_t reported = 0;
  // The callback gets the bytes of one step, not a running total, so they are added up here.
  auto r = copy_tree(t / "src", t / "dst" / "models", [&](std::uint64_t n) { reported += n; });
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(slurp(t / "dst" / "models" / "a.txt"), "hello");
  EXPECT_EQ(slurp(t / "dst" / "models" / "nested" / "deeper" / "b.txt"), "world");
  EXPECT_TRUE(fs::is_regular_file(t / "dst" / "models" / "empty"));
  EXPECT_EQ(fs::file_size(t / "dst" / "models" / "empty"), 0u);
  // The owner's execute bit must survive the copy, or a moved program could no longer be started.
  EXPECT_EQ(fs::status(t / "dst" / "models" / "bin" / "runner").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(reported, 5u + 5u + 10u);  // what the links reach is not copied

  // The link is made again with the same target text. An absolute target stays absolute, and
  // "a.txt" stays relative, so it now means the copied file.
  ASSERT_TRUE(fs::is_symlink(t / "dst" / "models" / "linked"));
  EXPECT_EQ(fs::read_symlink(t / "dst" / "models" / "linked"), t / "outside");
  EXPECT_EQ(fs::read_symlink(t / "dst" / "models" / "relative-link"), "a.txt");
  // The fifo is left out without failing the copy; opening one to read would wait for a writer.
  // symlink_status looks at the entry itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dst" / "models" / "fifo")));

  struct stat st {};
  ASSERT_EQ(::stat((t / "dst" / "models").c_str(), &st), 0);
  // The top folder of the copy is private to the owner, whatever the umask would have given.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CopyTree, ReportsEachChunkOfALargeFile) {
  TempDir tmp;
  put(tmp / "src" / "ten.bin", std::string(10 * 1024 * 1024, 'm'));
  std::vector<std::uint64_t> chunks;
  ASSERT_TRUE(copy_tree(tmp / "src", tmp / "dst", [&](std::uint64_t n) { chunks.push_back(n); }));
  // The file is read in pieces of 4 MiB: 10485760 bytes are reported as 4194304, 4194304 and the
  // remaining 2097152.
  EXPECT_EQ(chunks, (std::vector<std::uint64_t>{4194304, 4194304, 2097152}));
  EXPECT_EQ(fs::file_size(tmp / "dst" / "ten.bin"), 10u * 1024 * 1024);
}

TEST(CopyTree, FailuresNameThePath) {
  TempDir tmp;
  put(tmp / "file", "x");
  fs::create_directories(tmp / "src");
  // An empty callback is allowed, for callers that do not show progress.
  auto missing = copy_tree(tmp / "missing", tmp / "dst", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Could not read " + (tmp / "missing").string() + ": No such file or directory (os error 2)");
  auto blocked = copy_tree(tmp / "src", tmp / "file" / "dst", {});
  ASSERT_FALSE(blocked);
  // The message names the folder that was to be created, not the regular file in its way.
  EXPECT_EQ(blocked.error(), "Could not create " + (tmp / "file" / "dst").string() + ": Not a directory (os error 20)");
  // A folder where the copy wants to write a file.
  put(tmp / "src2" / "x", "1");
  // The target folder may exist already, so the copy starts and fails at the entry x, where a
  // folder stands in place of a file.
  fs::create_directories(tmp / "dst2" / "x");
  auto clash = copy_tree(tmp / "src2", tmp / "dst2", {});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "Could not write " + (tmp / "dst2" / "x").string() + ": Is a directory (os error 21)");
}

TEST(MoveSteps, RollBackAndCleanUpKeepWhatLinksPointTo) {
  Tree t;
  fs::create_directories(t / "old" / "models");
  put(t / "old" / "models" / "m.bin", "m");
  // A done move of each kind: models renamed, packs (the tree) copied.
  fs::create_directories(t / "new");
  fs::rename(t / "old" / "models", t / "new" / "models-renamed");
  ASSERT_TRUE(copy_tree(t / "src", t / "new" / "packs", {}));
  // Each step holds its kind, the old place and the new place. The kind decides how it is undone
  // and whether anything is left at the old place to delete.
  std::vector<MoveStep> steps = {
      {MoveStep::Kind::Renamed, t / "old" / "models", t / "new" / "models-renamed"},
      {MoveStep::Kind::Copied, t / "src", t / "new" / "packs"},
  };

  // Undoing a renamed step moves the folder back; undoing a copied step deletes the copy, as the
  // source was never changed.
  roll_back(steps);
  EXPECT_EQ(slurp(t / "old" / "models" / "m.bin"), "m");
  EXPECT_FALSE(fs::exists(t / "new" / "models-renamed"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "new" / "packs")));
  EXPECT_EQ(slurp(t / "src" / "a.txt"), "hello");
  // The copy held a link to outside, so a delete that followed links would have removed this file.
  EXPECT_EQ(slurp(t / "outside" / "model.gguf"), "weights");

  // The rollback deleted this copy, so it is made again to try the other ending with the same list
  // of steps.
  ASSERT_TRUE(copy_tree(t / "src", t / "new" / "packs", {}));
  remove_copied_sources(steps);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "src")));
  EXPECT_TRUE(fs::exists(t / "old" / "models"));  // a rename leaves nothing behind to delete
  EXPECT_EQ(slurp(t / "outside" / "model.gguf"), "weights");
  // The source tree is gone, yet the copied link still works because its target is an absolute
  // path outside that tree.
  EXPECT_EQ(slurp(t / "new" / "packs" / "linked" / "model.gguf"), "weights");

  // An empty list is valid for both endings and does nothing.
  roll_back({});
  remove_copied_sources({});
}

// A move to <other>/New that a killed engine left: the record it wrote
// first, the models folder renamed, the packs folder copied (cut or whole),
// the runtime folder not reached yet.
struct CutMoveHome {
  // Members are initialised from top to bottom. The temporary home comes first so that it is in
  // place when the layouts are worked out, and other must exist before target is built from it.
  testing::TempHome home;
  TempDir other;
  fs::path target = other / "New";
  paths::Layout now = paths::layout_for(std::nullopt);
  paths::Layout next = paths::layout_for(target);

  CutMoveHome() {
    put(now.models / "m.gguf", "model");
    put(now.packs / "p" / "pack.json", "{}");
    put(now.runtime / "ollama", "#!");
    fs::create_directories(target);
    MoveRecord record{.target = target, .start = 1};
    record.folders = {{now.models, next.models}, {now.packs, next.packs}, {now.runtime, next.runtime}};
    // This list is just checked and then replaced below. It shows the order, outermost folder
    // first, and that target is left out because it already exists.
    record.created = missing_folders(next.models / "x");
    EXPECT_EQ(record.created, (std::vector<fs::path>{target / "Data", next.models, next.models / "x"}));
    // The parent of the new models folder is target/Data, so the record names that one folder as
    // made by the move.
    record.created = missing_folders(next.models.parent_path());
    // The record is saved before any folder is touched, so a stop at any later point can be found.
    // A constructor cannot use ASSERT, hence EXPECT.
    EXPECT_TRUE(save_move_record(record));
    EXPECT_EQ(read_move_record(), record);
    fs::create_directories(target / "Data");
    // A rename leaves nothing at the old place, so the models now exist in the new folder alone.
    fs::rename(now.models, next.models);
    // The copy holds "{" where the source has "{}", like a file cut off halfway. The whole version
    // is still at the old place.
    put(next.packs / "p" / "pack.json", "{");
  }
  // is_directory comes first because is_empty throws when the path does not exist.
  bool target_empty() const { return fs::is_directory(target) && fs::is_empty(target); }
};

TEST(CutMove, WithoutItsLocationEveryFolderGoesBackAndTheTargetIsEmpty) {
  CutMoveHome cut;
  // No new location was saved, so the old folders still count and the move is undone.
  EXPECT_EQ(finish_cut_move(),
            "storage: the move to " + cut.target.string() + " was cut off; its folders are back in their places");
  EXPECT_EQ(slurp(cut.now.models / "m.gguf"), "model");
  // This is the untouched source; the cut copy was thrown away, not copied back.
  EXPECT_EQ(slurp(cut.now.packs / "p" / "pack.json"), "{}");
  EXPECT_EQ(slurp(cut.now.runtime / "ollama"), "#!");
  // The record lists Data as created by the move, so it is removed, while target was there before
  // and stays as an empty folder.
  EXPECT_TRUE(cut.target_empty());
  EXPECT_FALSE(fs::exists(move_record_file()));
  EXPECT_EQ(finish_cut_move(), std::nullopt);  // the record is gone
}

TEST(CutMove, WhatIsNotTheMovesStays) {
  CutMoveHome cut;
  // A file where a folder would go was there before; so was a file the user
  // put into a folder the move made.
  put(cut.next.runtime, "notes");
  put(cut.target / "Data" / "mine.txt", "mine");
  // The clean-up reports that it ran, although not everything under the target can be removed.
  ASSERT_TRUE(finish_cut_move());
  EXPECT_EQ(slurp(cut.next.runtime), "notes");
  // Data was made by the move but is no longer empty, so it has to stay with what the user put in
  // it.
  EXPECT_EQ(slurp(cut.target / "Data" / "mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(cut.next.models));
  // The folders the move itself filled still go: models by the rename back, packs by deleting the
  // copy.
  EXPECT_FALSE(fs::exists(cut.next.packs));
  EXPECT_EQ(slurp(cut.now.models / "m.gguf"), "model");
  EXPECT_EQ(slurp(cut.now.runtime / "ollama"), "#!");
}

TEST(CutMove, WithItsLocationSavedTheOldCopiesGo) {
  CutMoveHome cut;
  // Completes the copy and the last folder, so that the new place holds all three and the move
  // lacked just its cleaning up.
  put(cut.next.packs / "p" / "pack.json", "{}");
  fs::rename(cut.now.runtime, cut.next.runtime);
  // The saved location is what turns the outcome round: the same kind of record now leads to
  // deleting the old folders instead of restoring them.
  ASSERT_TRUE(paths::save_location(cut.target));
  EXPECT_EQ(finish_cut_move(), "storage: the move to " + cut.target.string() +
                                   " was cut off after its location was saved; its old folders are deleted");
  EXPECT_EQ(slurp(cut.next.models / "m.gguf"), "model");
  EXPECT_EQ(slurp(cut.next.packs / "p" / "pack.json"), "{}");
  EXPECT_EQ(slurp(cut.next.runtime / "ollama"), "#!");
  // Packs is the one folder that was copied, so it is the one with an old version left to delete.
  EXPECT_FALSE(fs::exists(cut.now.packs));
  EXPECT_FALSE(fs::exists(move_record_file()));
  EXPECT_EQ(paths::read_location(), cut.target);
}

TEST(CutMove, AnUnreadableRecordIsSetAsideAndNothingMoves) {
  CutMoveHome cut;
  // The text is valid JSON, but its target is a number and not a path, so it cannot be read as a
  // record.
  put(move_record_file(), R"({"target":5})");
  EXPECT_EQ(finish_cut_move(), std::nullopt);
  EXPECT_EQ(slurp(move_record_file().string() + ".bad"), R"({"target":5})");
  EXPECT_FALSE(fs::exists(move_record_file()));
  // Without a record nobody knows which folders belong to the move, so the renamed models stay
  // where they are.
  EXPECT_EQ(slurp(cut.next.models / "m.gguf"), "model");
}

// Each entry uses its mount as its name, with a total of 100 and 50 free, so a test needs to give
// just the mount points.
std::vector<DiskInfo> sample_disks(std::initializer_list<const char*> mounts) {
  std::vector<DiskInfo> out;
  for (const char* m : mounts) out.push_back({m, m, 100, 50, false});
  return out;
}

TEST(MatchDisk, LongestMountEndingAtASeparatorWins) {
  auto two = sample_disks({"/", "/mnt/big"});
  struct Case {
    const char* path;
    const char* mount;  // null: no disk
  };
  // "/mnt/bigger" starts with the text "/mnt/big", but the next character is not a separator, so
  // it falls to the root. A relative path lies under no mount and gets no disk.
  const Case cases[] = {
      {"/mnt/big/models", "/mnt/big"}, {"/mnt/big", "/mnt/big"},   {"/mnt/bigger", "/"},
      {"/home/u/.tessivar", "/"},      {"relative/path", nullptr},
  };
  for (const auto& c : cases) {
    auto d = match_disk(c.path, two);
    if (!c.mount) {
      EXPECT_FALSE(d) << c.path;
      continue;
    }
    ASSERT_TRUE(d) << c.path;
    EXPECT_EQ(d->mount, c.mount) << c.path;
  }
  // Two mounts of the same length: the later in the list.
  auto twins = sample_disks({"/", "/mnt/big", "/mnt/big/"});
  // The two mounts differ only by a trailing slash, so different names are needed to see which
  // entry was picked.
  twins[1].name = "a";
  twins[2].name = "b";
  auto d = match_disk("/mnt/big/x", twins);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "b");
}

TEST(Disks, ListsThisMachinesRootWithSaneSizes) {
  auto list = disks();
  ASSERT_FALSE(list.empty());
  const DiskInfo* root = nullptr;
  for (const auto& d : list) {
    // The pointer stays valid because the list is not changed after this loop.
    if (d.mount == "/") root = &d;
    EXPECT_GT(d.total, 0u) << d.name;
    EXPECT_LE(d.free, d.total) << d.name;
    EXPECT_FALSE(d.name.starts_with("/proc") || d.name.starts_with("/sys")) << d.name;
  }
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name, "/");
  EXPECT_GT(root->total, 64u * 1024 * 1024);
  // The list comes sorted by name, so callers can show it as it is.
  EXPECT_TRUE(
      std::is_sorted(list.begin(), list.end(), [](const DiskInfo& a, const DiskInfo& b) { return a.name < b.name; }));

  TempDir tmp;
  // A folder not yet created belongs to the disk of its nearest ancestor.
  auto here = disk_for(tmp / "not" / "yet" / "there");
  ASSERT_TRUE(here);
  // The lookup climbs from the missing folder to tmp, so both calls must end at the same mount.
  EXPECT_EQ(here->mount, disk_for(tmp.path())->mount);
  // Neither folder exists; they are compared by the disk of their common parent.
  EXPECT_TRUE(same_disk(tmp / "a", tmp / "b"));
  EXPECT_TRUE(free_bytes(tmp.path()));
  // A relative path has no disk, and that counts as a different one, not as a match.
  EXPECT_FALSE(same_disk(tmp.path(), "relative"));
}

TEST(Mountinfo, ParsesEscapesAndOptionalFieldsAndDropsNonStorage) {
  const char* text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw\n"
      "40 27 8:17 / /media/u/My\\040Disk rw,nosuid shared:7 - vfat /dev/sdb1 rw\n"
      "41 27 0:55 / /net/share rw - nfs4 server:/x rw\n"
      "broken line\n";
  // The optional fields before the lone "-" vary in number: none in the first line, two in the
  // second. The parser has to look for the dash instead of counting columns.
  auto mounts = platform::parse_mountinfo(text);
  // Four of the five lines parse and the broken one is dropped without failing the rest. The proc
  // and nfs4 lines are still in this result; judging the type is left to is_storage_fs.
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[1].point, "/");
  EXPECT_EQ(mounts[1].fs_type, "ext4");
  EXPECT_EQ(mounts[1].dev_major, 254u);
  // The kernel writes a space in a mount point as the octal escape \040, which has to be turned
  // back before the path can be compared.
  EXPECT_EQ(mounts[2].point, "/media/u/My Disk");
  EXPECT_EQ(mounts[2].dev_minor, 17u);
  for (const char* t : {"ext4", "btrfs", "xfs", "vfat", "overlay", "fuseblk", "ntfs3"})
    EXPECT_TRUE(platform::is_storage_fs(t)) << t;
  // Network, in-memory and read-only disc types are refused. The match cannot rest on a shared
  // beginning: fuseblk is accepted above, while fuse.sshfs is not.
  for (const char* t : {"proc", "tmpfs", "sysfs", "nfs4", "cifs", "fuse.sshfs", "iso9660", "cgroup2"})
    EXPECT_FALSE(platform::is_storage_fs(t)) << t;
}

}  // namespace
}  // namespace tessivar::storage
