#include "platform/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tessivar::platform {
namespace {

namespace fs = std::filesystem;

// The one check every caller shares: what counts as a regular file with
// links followed and with a link at the end refused, and every path that
// cannot be looked at counting as none.
TEST(PlatformFiles, IsRegularFileByKindAndLink) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "to-file", dir / "to-link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    bool followed;
    bool refused;
  };
  const Case cases[] = {
      {"file", true, true},         {"to-file", true, false},   {"to-link", true, false}, {"folder", false, false},
      {"to-folder", false, false},  {"dangling", false, false}, {"gone", false, false},   {"fifo", false, false},
      {"file/below", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    fs::path path = c.name.empty() ? fs::path() : dir / c.name;
    EXPECT_EQ(is_regular_file(path, LastLink::Follow), c.followed) << c.name;
    EXPECT_EQ(is_regular_file(path, LastLink::Refuse), c.refused) << c.name;
  }
}

}  // namespace
}  // namespace tessivar::platform
