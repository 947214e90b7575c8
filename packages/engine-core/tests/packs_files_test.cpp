// The file-level pack operations on fixture folders: the completeness and
// installed tests, the mirror rule, the server search, deleting an item's
// files, the planned moves of the data folder, and the older-app check.
#include "packs/files.hpp"

#include "packs/manifest.hpp"
#include "packs_rig.hpp"
#include "paths/paths.hpp"
#include "platform/process.hpp"
#include "storage/storage.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::packs {
namespace {

namespace fs = std::filesystem;
using testing::put;

// One item with a plain file and an archive, digests of their own.
records::PackItem files_fixture_item() {
  records::PackItem item;
  item.id = "fixture";
  item.kind = "tool";
  item.dir = "packs/fixture";
  // The sizes and digests here are what the table below is measured against: 5 bytes and 64 times
  // 'a' for the plain file, 64 times 'b' for the archive. Only the second file names a folder to
  // unpack into.
  item.files = {
      {"model.bin", "https://host.test/model.bin", 5, std::string(64, 'a'), "models", std::nullopt, std::nullopt},
      {"tool.zip", "https://host.test/tool.zip", 7, std::string(64, 'b'), std::nullopt, "tool", 1u},
  };
  return item;
}

// Every case builds its files from nothing and asks three questions of them. The target's content
// never has the digest 'a' times 64, so a true answer shows that the recorded digest is compared
// and the content is not hashed.
TEST(PackFiles, CompleteAndInstalledTests) {
  testing::TempHome home;
  const auto item = files_fixture_item();
  const auto& model = item.files[0];
  const auto& archive = item.files[1];
  fs::path target = file_path(item, model);
  EXPECT_EQ(target, paths::data_dir() / "packs/fixture/models/model.bin");
  // The marker lies inside the unpacked folder, so deleting that folder also makes the archive
  // count as not installed.
  fs::path marker = extract_dir(item, archive) / std::string(kMarkerName);

  struct Case {
    const char* what;
    std::uint64_t size;  // of the target; UINT64_MAX: no target
    const char* digest;  // nullptr: no digest file
    const char* marker;  // nullptr: no marker
    bool complete;
    bool archive_installed;
  };
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  const std::string line = lower + "\r\n";
  const std::string other(64, 'c');
  const std::string cut = lower.substr(1);
  // Upper case and a line end together: a marker is read as leniently as a digest file.
  const std::string archive_marker = std::string(64, 'B') + "\n";
  // For example "the size differs" writes 4 bytes where the item says 5, which fails although the
  // digest matches. "A digest cut short" has 63 characters, so a matching beginning is not enough.
  const std::vector<Case> cases = {
      {"no target", UINT64_MAX, lower.c_str(), nullptr, false, false},
      {"no digest file", 5, nullptr, nullptr, false, false},
      {"the size differs", 4, lower.c_str(), nullptr, false, false},
      {"upper case", 5, upper.c_str(), nullptr, true, false},
      {"a line end", 5, line.c_str(), nullptr, true, false},
      {"another digest", 5, other.c_str(), nullptr, false, false},
      {"a digest cut short", 5, cut.c_str(), nullptr, false, false},
      {"a matching marker, no archive", UINT64_MAX, nullptr, archive_marker.c_str(), false, true},
      {"another archive's marker", UINT64_MAX, nullptr, other.c_str(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a target, digest or marker of the case before would still be there and could
    // turn a false into a true.
    fs::remove_all(paths::data_dir() / "packs");
    if (c.size != UINT64_MAX) testing::PackRig::sized(target, c.size);
    if (c.digest) put(digest_path(target), c.digest);
    if (c.marker) put(marker, c.marker);
    EXPECT_EQ(file_complete(target, model), c.complete);
    EXPECT_EQ(file_installed(item, model), c.complete);
    // The zip itself is never written here, so the marker alone decides. The plain file's digest
    // has no effect on the archive's answer.
    EXPECT_EQ(file_installed(item, archive), c.archive_installed);
  }
}

TEST(PackFiles, PartBytes) {
  testing::TempHome home;
  fs::path target = home.path() / "f.bin";
  // A missing part counts as 0 bytes, not as an error.
  EXPECT_EQ(part_bytes(target), 0u);
  put(part_path(target), "12345");
  // The suffix goes behind the full name, so f.bin keeps its own extension.
  EXPECT_EQ(part_path(target), home.path() / "f.bin.part");
  EXPECT_EQ(part_bytes(target), 5u);
  fs::remove(part_path(target));
  fs::create_directory(part_path(target));  // a folder in its place is not a part file
  EXPECT_EQ(part_bytes(target), 0u);
}

TEST(PackFiles, MirrorRule) {
  // Built on release_base(), because only addresses that start with it are sent to the mirror.
  records::PackFile ours{"m.tar.gz", std::string(release_base()) + "tinduro/2/m.tar.gz", 1, "", {}, {}, {}};
  records::PackFile theirs{"n.zip", "https://nodejs.org/dist/v24.15.0/n.zip", 1, "", {}, {}, {}};
  struct Case {
    const char* what;
    const char* mirror;  // nullptr: unset
    std::string ours;
  };
  // In the first row the blanks and both slashes are cut, then the address after the release base,
  // tinduro/2/m.tar.gz, is put behind one slash. A blank value or one with the byte 0xff, which is
  // not valid UTF-8, leaves the address as it was.
  const std::vector<Case> cases = {
      {"blanks and two trailing slashes", "  http://127.0.0.1:9/mirror//\t",
       "http://127.0.0.1:9/mirror/tinduro/2/m.tar.gz"},
      {"a plain base", "http://127.0.0.1:9", "http://127.0.0.1:9/tinduro/2/m.tar.gz"},
      {"blank", " \t ", ours.url},
      {"empty", "", ours.url},
      {"unset", nullptr, ours.url},
      {"not Unicode", "http://127.0.0.1:9/\xff", ours.url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedEnv mirror("TESSIVAR_PACK_MIRROR", c.mirror);
    EXPECT_EQ(download_url(ours), c.ours);
    EXPECT_EQ(download_url(theirs), theirs.url);  // another host stays
  }
}

// The depth counts the folders between the root and the file: a/b/c are three, so a limit of 3
// finds the server and 2 does not.
TEST(PackFiles, ServerSearchIsBoundedByDepth) {
  testing::TempDir dir;
  put(dir / "a/b/c/sd-server", "#!");
  EXPECT_EQ(find_sd_server(dir.path(), 3), dir.path() / "a/b/c/sd-server");
  EXPECT_EQ(find_sd_server(dir.path(), 2), std::nullopt);
  fs::remove_all(dir / "a");
  put(dir / "a/b/c/d/sd-server", "#!");
  fs::create_directories(dir / "a/sd-server");  // a folder of that name is no server
  EXPECT_EQ(find_sd_server(dir.path(), 3), std::nullopt);
  EXPECT_EQ(find_sd_server(dir.path(), 4), dir.path() / "a/b/c/d/sd-server");
  // A root that does not exist gives an empty result, not an exception.
  EXPECT_EQ(find_sd_server(dir / "missing", 3), std::nullopt);
}

TEST(PackFiles, RemovingTheAddOnKeepsThePacksFiles) {
  testing::PackRig rig;
  rig.complete_all("video-audio");
  rig.complete_all("video-audio-hd");
  // The part lies beside the complete file, so the removal has three things to delete for one
  // name: the target, its digest and its part.
  rig.part("video-audio-hd", "ltx-2.3-spatial-upscaler-x2-1.1.safetensors", 9);
  fs::path folder = item_dir(rig.item("video-audio"));
  put(folder / "pack.json", R"({"format":1})");

  // The add-on's upscaler lies inside the folder of video-audio. Its removal may take
  // models/upscalers, which is then empty, but must stop at folders that still hold the other
  // pack's files.
  remove_pack_files(rig.item("video-audio-hd"));
  fs::path upscaler = rig.target("video-audio-hd", "ltx-2.3-spatial-upscaler-x2-1.1.safetensors");
  EXPECT_FALSE(fs::exists(upscaler));
  EXPECT_FALSE(fs::exists(digest_path(upscaler)));
  EXPECT_FALSE(fs::exists(part_path(upscaler)));
  EXPECT_FALSE(fs::exists(folder / "models/upscalers"));
  EXPECT_TRUE(fs::exists(rig.target("video-audio", "gemma-3-12b-it-qat-Q4_0.gguf")));
  EXPECT_TRUE(fs::exists(folder / "pack.json"));  // the add-on has no legacy manifest

  remove_pack_files(rig.item("video-audio"));
  EXPECT_FALSE(fs::exists(folder));  // pack.json gone, then the empty folders

  // A folder that still holds something stays.
  rig.complete_all("video");
  // This file is in no file list of the pack, so its folder is not empty after the removal and
  // must survive with it.
  put(item_dir(rig.item("video")) / "models/mine.txt", "x");
  remove_pack_files(rig.item("video"));
  EXPECT_FALSE(fs::exists(rig.target("video", "wan2.2_vae.safetensors")));
  EXPECT_TRUE(fs::exists(item_dir(rig.item("video")) / "models/mine.txt"));
}

TEST(PlannedMoves, ToTheCurrentRootAndWithoutARuntimeFolder) {
  testing::TempHome home;
  // The data location is cached for the whole process. A value from an earlier test would point to
  // a home folder that is gone.
  paths::reset_location_cache_for_tests();
  put(home.path() / ".tessivar/models/m.gguf", "12345");
  put(home.path() / ".tessivar/packs/image/a", "12");
  // No runtime folder yet under the engine folder.
  EXPECT_TRUE(storage::planned_moves(std::nullopt).empty());

  testing::TempDir target;
  // The two folders written above are the whole plan, and each size is the sum of the bytes
  // inside: 5 for models and 2 for packs.
  auto moves = storage::planned_moves(target.path());
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].label, "models");
  EXPECT_EQ(moves[0].from, home.path() / ".tessivar/models");
  EXPECT_EQ(moves[0].to, target.path() / "Data/models");
  EXPECT_EQ(moves[0].size, 5u);
  EXPECT_EQ(moves[1].label, "packs");
  EXPECT_EQ(moves[1].size, 2u);
  EXPECT_FALSE(fs::exists(target / "Data"));  // the new folders need not exist
  paths::reset_location_cache_for_tests();
}

TEST(OldApp, OnAGivenProcessList) {
  struct Case {
    const char* exe;
    bool running;
  };
  // The file name must be tessivar, in upper or lower case and with or without .exe. A match is
  // dropped when its folder is "Tessivar Shellet", or Shellet directly under Release; Shellet
  // under debug or at the root still counts as the old app.
  const std::vector<Case> cases = {
      {"/opt/Tessivar/tessivar", true},
      {"/opt/Tessivar/TESSIVAR.exe", true},
      {"/apps/Tessivar Shellet/TESSIVAR", false},
      {"/apps/TESSIVAR SHELLET/tessivar (deleted)", false},
      {"/apps/Release/Shellet/tessivar", false},
      {"/apps/debug/Shellet/tessivar", true},
      {"/shellet/tessivar", true},
      {"/tessivar", true},  // its folder has no name to tell
      {"tessivar", true},  // a name alone: its program path could not be read
      {"/opt/Tessivar/tessivar-hub", false},
      {"/opt/Tessivar/tessivarx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    // The unrelated first entry makes sure that the search goes on past a program that does not
    // match.
    std::vector<process::RunningProgram> list = {{1, "/usr/bin/sleep"}, {2, c.exe}};
    EXPECT_EQ(old_app_running(list), c.running);
  }
  EXPECT_FALSE(old_app_running(std::vector<process::RunningProgram>{}));
}

TEST(OldApp, SeesARealProcessOfThatName) {
  testing::TempDir dir;
  fs::create_directories(dir / "Old App");
  // A copy of sleep under the app's name gives a real process with the right program path and no
  // other effect.
  fs::copy_file("/bin/sleep", dir / "Old App/tessivar");
  process::SpawnOptions o;
  o.program = dir / "Old App/tessivar";
  o.args = {"30"};
  auto app = testing::start(o);
  // Asked repeatedly, because the new process may not show under its own program path at once. The
  // 30 seconds of sleep keep it alive meanwhile.
  EXPECT_TRUE(testing::eventually([] { return old_app_running(); }));
}

}  // namespace
}  // namespace tessivar::packs
