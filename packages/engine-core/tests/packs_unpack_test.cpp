// An archive into its extract folder: staging, the swap through "<name>.old",
// and that a failure never leaves the item without its folder.
#include "packs/unpack.hpp"

#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"
#include "support/tgz.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::packs {
namespace {

namespace fs = std::filesystem;
using testing::TarItem;

// Unpacks small archives made in memory into the node folder of a tool and checks what is left on
// disk. The fixture holds the temporary folder, the io context and the pool; a test writes an
// archive, lays an earlier install if it needs one, and calls unpack, which runs the coroutine to
// its end and turns the result into an error sentence or nothing. The rename step is a parameter,
// so a test can make a chosen move fail.
class PackUnpack : public ::testing::Test {
 protected:
  // The error sentence, or nothing.
  std::optional<std::string> unpack(std::optional<std::uint32_t> strip = 1, RenameFolder rename = rename_folder) {
    auto done = testing::run_coro(io_, unpack_archive(pool_, archive(), tool(), "node", strip, std::move(rename)));
    if (!done) return "did not finish";
    if (*done) return std::nullopt;
    return done->error();
  }
  fs::path archive() const { return dir_ / "node.zip"; }
  fs::path tool() const { return dir_ / "tool"; }
  fs::path node() const { return tool() / "node"; }
  void put_archive(const std::vector<TarItem>& items) { testing::put(archive(), testing::zip(items)); }
  // bin/node also exists in the new archive and only-old does not, so a merge into the old folder
  // would show as a leftover file.
  void put_old_install() {
    fs::create_directories(node() / "bin");
    testing::put(node() / "bin/node", "old");
    testing::put(node() / "only-old", "x");
  }
  // The tool folder's entries by name.
  std::vector<std::string> tool_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tool())) names.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
};

// Both entries share one top folder; with a strip of 1, node-v22/bin/node lands at bin/node.
const std::vector<TarItem> kNewNode = {{"node-v22/bin/node", "new"}, {"node-v22/LICENSE", "l"}};

TEST_F(PackUnpack, AFirstInstallAndASecondThatReplacesTheFolderWhole) {
  put_archive(kNewNode);
  ASSERT_EQ(unpack(), std::nullopt);
  EXPECT_EQ(testing::slurp(node() / "bin/node"), "new");
  EXPECT_EQ(tool_entries(), std::vector<std::string>{"node"});

  put_old_install();
  // Leftovers of an interrupted run under the two working names must neither block the install nor
  // end up in it.
  fs::create_directories(tool() / "node.staging/stale");
  fs::create_directories(tool() / "node.old/stale");
  ASSERT_EQ(unpack(), std::nullopt);
  EXPECT_EQ(testing::slurp(node() / "bin/node"), "new");
  EXPECT_FALSE(fs::exists(node() / "only-old"));
  EXPECT_EQ(tool_entries(), std::vector<std::string>{"node"});
  EXPECT_TRUE(fs::exists(archive()));

  ASSERT_EQ(unpack(std::nullopt), std::nullopt);  // no strip keeps the top folder
  EXPECT_EQ(testing::slurp(node() / "node-v22/bin/node"), "new");
}

TEST_F(PackUnpack, FailuresKeepTheInstalledFolderAndRemoveStaging) {
  // Compares the whole last part of the source path, so "node" does not catch the move of
  // "node.staging". Other moves go to the real rename, which lets the old folder come back from
  // "node.old" after the second move fails.
  const auto fail_when = [](std::string from_suffix) -> RenameFolder {
    return [from_suffix](const fs::path& from, const fs::path& to) {
      if (from.filename().string() == from_suffix) return std::error_code(EBUSY, std::generic_category());
      return rename_folder(from, to);
    };
  };
  const struct {
    const char* name;
    std::string archive;  // nothing: no file
    RenameFolder rename;
    std::string error;     // exact, or its start when it ends in ": "
  } cases[] = {
      {"the folder cannot be moved aside", testing::zip(kNewNode), fail_when("node"),
       "Could not replace node. Close the apps that use it and try again."},
      {"staging cannot take the folder's place", testing::zip(kNewNode), fail_when("node.staging"),
       "Could not install node: "},
      {"a corrupt archive", "PK\x03\x04 broken", rename_folder, "Could not unpack the archive."},
      {"an archive that refuses an entry", testing::tgz({{"../x", "x"}}), rename_folder,
       "Could not unpack the archive."},
      {"no archive", "", rename_folder, "Could not unpack: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tool());
    // The last case needs the archive to be absent, and earlier cases leave one behind.
    fs::remove(archive());
    put_old_install();
    if (!c.archive.empty()) testing::put(archive(), c.archive);
    auto error = unpack(1, c.rename);
    ASSERT_TRUE(error);
    // Sentences ending in ": " go on with a cause that is not fixed here, so only their start is
    // compared.
    if (c.error.ends_with(": ")) EXPECT_TRUE(error->starts_with(c.error)) << *error;
    else EXPECT_EQ(error, c.error);
    EXPECT_EQ(testing::slurp(node() / "bin/node"), "old");
    EXPECT_EQ(tool_entries(), std::vector<std::string>{"node"});
    EXPECT_EQ(fs::exists(archive()), !c.archive.empty());
    // The entry "../x" must not land outside the tool folder; the check on the entries above
    // covers the tool folder itself.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
  }
}

}  // namespace
}  // namespace tessivar::packs
