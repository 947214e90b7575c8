/*
 * Checks how the engine's folders follow from the home folder and from an optional root kept in
 * location.json. Tests either write raw bytes to that file or go through save_location, then look
 * at the folder functions, which share one remembered root. That memory lasts for the whole
 * process, so it has to be reset between cases that change the file by hand.
 */
#include "paths/paths.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tessivar::paths {
namespace {

using testing::TempHome;

// The root is remembered outside the fixture, so it is reset on both sides of a test; otherwise
// one test's root would move the folders of the next.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_location_cache_for_tests(); }
  void TearDown() override { reset_location_cache_for_tests(); }

  // Goes round save_location, so the remembered root is not updated: call it before the first
  // read, or reset first.
  void write_location(const std::string& bytes) {
    std::filesystem::create_directories(home_.path() / ".tessivar");
    std::ofstream(home_.path() / ".tessivar" / "location.json", std::ios::binary) << bytes;
  }
  Path home() const { return home_.path() / ".tessivar"; }

  TempHome home_;
};

TEST_F(PathsTest, FoldersWithoutALocationFile) {
  EXPECT_EQ(home_root(), home());
  EXPECT_EQ(clients_dir(), home() / "engine" / "clients");
  EXPECT_EQ(logs_dir(), home() / "engine" / "logs");
  EXPECT_EQ(darovo_dir(), home() / "darovo");
  EXPECT_EQ(runtime_dir(), home() / "engine" / "runtime");
  EXPECT_EQ(models_dir(), home() / "models");
  EXPECT_EQ(packs_dir(), home() / "packs");
  EXPECT_EQ(data_dir(), home());
  EXPECT_FALSE(apps_dir());
}

// USERPROFILE is looked at again on each call, so no cache reset is needed between the steps. An
// empty value joins to ".tessivar", while having neither variable gives "./.tessivar"; the two
// differ as paths.
TEST_F(PathsTest, ProfileVariablesInOrder) {
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(home_root(), Path("/profile/.tessivar"));
  ::setenv("USERPROFILE", "", 1);
  EXPECT_EQ(home_root(), Path(".tessivar"));  // set but empty still counts
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  EXPECT_EQ(home_root(), Path("./.tessivar"));
}

TEST_F(PathsTest, LocationFileMovesOnlyTheBulkyFolders) {
  write_location("{\"root\": \"  /mnt/ai \\u2003\", \"other\": 1}");
  EXPECT_EQ(read_location(), Path("/mnt/ai"));
  EXPECT_EQ(models_dir(), Path("/mnt/ai/Data/models"));
  EXPECT_EQ(runtime_dir(), Path("/mnt/ai/Data/runtime"));
  EXPECT_EQ(data_dir(), Path("/mnt/ai/Data"));
  EXPECT_EQ(apps_dir(), Path("/mnt/ai/Apps"));
  EXPECT_EQ(clients_dir(), home() / "engine" / "clients");
  EXPECT_EQ(logs_dir(), home() / "engine" / "logs");
}

TEST_F(PathsTest, UnusableLocationFilesGiveNoRoot) {
  // A relative, empty, blank or non-string root, a missing key, an array at the top, a byte order
  // mark and text after the object each count as no root.
  const char* cases[] = {
      "{\"root\": \"AI\"}",        "{\"root\": \"\"}",    "{\"root\": 5}",
      "{\"root\": null}",          "[\"/mnt/ai\"]",       "\xEF\xBB\xBF{\"root\": \"/mnt/ai\"}",
      "{\"root\": \"/mnt/ai\"} x", "{\"other\": \"/x\"}", "{\"root\": \"   \"}",
  };
  for (const char* bytes : cases) {
    // Without this, later cases would test the answer remembered from the first one.
    reset_location_cache_for_tests();
    write_location(bytes);
    EXPECT_EQ(read_location(), std::nullopt) << bytes;
    EXPECT_EQ(models_dir(), home() / "models") << bytes;
  }
  reset_location_cache_for_tests();
  std::filesystem::remove(home() / "location.json");
  EXPECT_EQ(read_location(), std::nullopt);
}

TEST_F(PathsTest, SaveWritesThreeLinesAndTakesEffectAtOnce) {
  // Fills the memory before the save, so the later runtime_dir check proves that saving replaces a
  // root already looked up.
  EXPECT_EQ(runtime_dir(), home() / "engine" / "runtime");
  ASSERT_TRUE(save_location(Path("/mnt/a\"i\\x")));
  std::ifstream in(home() / "location.json", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The quote and the backslash in the path each gain a backslash in the JSON, and no newline
  // follows the closing brace.
  EXPECT_EQ(bytes, "{\n  \"root\": \"/mnt/a\\\"i\\\\x\"\n}");
  EXPECT_EQ(runtime_dir(), Path("/mnt/a\"i\\x/Data/runtime"));

  // The file is read once per process: deleting it by hand changes nothing.
  std::filesystem::remove(home() / "location.json");
  EXPECT_EQ(read_location(), Path("/mnt/a\"i\\x"));
}

TEST_F(PathsTest, TheFoldersAMoveMadeAreKeptWithTheRoot) {
  const Path made[] = {Path("/mnt/ai/Data")};
  ASSERT_TRUE(save_location(Path("/mnt/ai"), made));
  std::ifstream in(home() / "location.json", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "{\n  \"root\": \"/mnt/ai\",\n  \"created\": [\"/mnt/ai/Data\"]\n}");
  EXPECT_EQ(location_created(), std::vector<Path>{"/mnt/ai/Data"});
  // Forces a real parse, showing that the extra "created" key does not spoil the root.
  reset_location_cache_for_tests();
  EXPECT_EQ(read_location(), Path("/mnt/ai"));

  // Only absolute texts count, and only beside a usable root.
  const struct {
    const char* bytes;
    std::vector<Path> created;
  } cases[] = {
      {"{\"root\": \"/r\", \"created\": [\"/r/Data\", \"Data\", 5, null, \" /r/x \"]}", {"/r/Data", "/r/x"}},
      {"{\"root\": \"/r\", \"created\": \"/r/Data\"}", {}},
      {"{\"root\": \"r\", \"created\": [\"/r/Data\"]}", {}},
      {"{\"created\": [\"/r/Data\"]}", {}},
      {"not json", {}},
  };
  // No reset is needed in this loop: location_created follows the file's present content, unlike
  // read_location.
  for (const auto& c : cases) {
    write_location(c.bytes);
    EXPECT_EQ(location_created(), c.created) << c.bytes;
  }
  ASSERT_TRUE(save_location(std::nullopt));
  EXPECT_TRUE(location_created().empty());
}

TEST_F(PathsTest, ClearingRemovesTheFileAndNeedsNone) {
  // Clearing with nothing saved succeeds and must not create the home folder as a side effect.
  ASSERT_TRUE(save_location(std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(home()));
  ASSERT_TRUE(save_location(Path("/mnt/ai")));
  ASSERT_TRUE(save_location(std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(home() / "location.json"));
  EXPECT_EQ(read_location(), std::nullopt);
}

TEST_F(PathsTest, SaveFailureKeepsTheOldRoot) {
  std::filesystem::create_directories(home());
  std::filesystem::create_directory(home() / "location.json");  // a folder blocks the rename
  auto saved = save_location(Path("/mnt/ai"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Could not save the Tessivar folder: ")) << saved.error();
  // The failed save must not leave /mnt/ai remembered.
  EXPECT_EQ(read_location(), std::nullopt);
}

// Only a first component spelled exactly "packs" goes to the data folder, with either slash ending
// it; the backslash itself is kept. Other relative paths stay under home even with a root set, and
// absolute ones are unchanged.
TEST_F(PathsTest, ResolveSendsPacksToTheDataFolder) {
  ASSERT_TRUE(save_location(Path("/mnt/ai")));
  EXPECT_EQ(resolve("packs/sd-runtime"), Path("/mnt/ai/Data/packs/sd-runtime"));
  EXPECT_EQ(resolve("packs"), Path("/mnt/ai/Data/packs"));
  EXPECT_EQ(resolve("packs\\x"), Path("/mnt/ai/Data/packs\\x"));
  EXPECT_EQ(resolve("Packs/x"), home() / "Packs/x");
  EXPECT_EQ(resolve("packsx"), home() / "packsx");
  EXPECT_EQ(resolve("/opt/abs"), Path("/opt/abs"));
}

TEST(TrimUnicodeSpace, TrimsEveryWhiteSpaceCharacterOnly) {
  EXPECT_EQ(trim_unicode_space(" \t\n/x\u00A0\u3000"), "/x");
  EXPECT_EQ(trim_unicode_space("\u200B/x"), "\u200B/x");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_space("   "), "");
  // A byte that is not valid UTF-8 stops the trimming, so the space behind it stays.
  EXPECT_EQ(trim_unicode_space("\xFF /x"), "\xFF /x");
}

}  // namespace
}  // namespace tessivar::paths
