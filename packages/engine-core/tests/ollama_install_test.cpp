// What the runtime installer takes from an archive: the kinds of entry, links
// that must stay inside, set-id bits, the entry and size caps; and where its
// download address comes from.
#include "ollama/install.hpp"

#include "support/temp_dir.hpp"
#include "support/tgz.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::ollama {
namespace {

namespace fs = std::filesystem;
using testing::TarItem;
using Kind = TarItem::Kind;

// Unpacks `items` into <temp>/dest; the error text, or nothing.
class Unpacking {
 public:
  std::optional<std::string> run(const std::vector<TarItem>& items, const UnpackLimits& limits = {}) {
    testing::put(archive(), testing::tgz(items));
    fs::create_directories(dest());
    auto done = unpack_archive(archive(), fs::canonical(dest()), limits);
    if (done) return std::nullopt;
    return done.error();
  }
  fs::path dest() const { return dir_ / "dest"; }
  fs::path archive() const { return dir_ / "archive.tgz"; }
  // Nothing but the archive and dest beside dest.
  bool nothing_escaped() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++n;
    return n == 2;
  }

 private:
  testing::TempDir dir_;
};

TEST(UnpackArchive, RefusesEntriesThatAreNotFilesFoldersOrInsideLinks) {
  const struct {
    const char* name;
    std::vector<TarItem> items;
    std::optional<std::string> error;  // nothing: unpacked
  } cases[] = {
      {"files, folders and links that stay inside",
       {{"bin/", "", Kind::kFolder},
        {"bin/ollama", "#!/bin/sh\n"},
        {"lib/ollama/libggml.so.1", "lib"},
        {"lib/ollama/libggml.so", "libggml.so.1", Kind::kSymlink},
        {"lib/ollama/up", "../../bin/./ollama", Kind::kSymlink},
        {"ollama", "bin/ollama", Kind::kHardLink}},
       std::nullopt},
      {"an absolute link", {{"lib", "/usr/lib", Kind::kSymlink}}, "refused the entry lib."},
      {"a link out of the top", {{"up", "..", Kind::kSymlink}}, "refused the entry up."},
      {"a link that climbs past the top", {{"lib/x/up", "../../../etc", Kind::kSymlink}},
       "refused the entry lib/x/up."},
      // "s/.." is the top lexically, but its parent when s is itself a link
      // to ".." made by an earlier entry.
      {"a link whose \"..\" follows a name",
       {{"d/s", "..", Kind::kSymlink}, {"d/t", "s/../x", Kind::kSymlink}}, "refused the entry d/t."},
      {"an empty link", {{"empty", "", Kind::kSymlink}}, "refused the entry empty."},
      {"a hard link out", {{"x", "../x", Kind::kHardLink}}, "refused the entry x."},
      {"a pipe", {{"fifo", "", Kind::kFifo}}, "refused the entry fifo."},
      {"a device", {{"null", "", Kind::kCharDevice}}, "refused the entry null."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unpacking unpacking;
    EXPECT_EQ(unpacking.run(c.items), c.error);
    EXPECT_TRUE(unpacking.nothing_escaped());
    if (c.error) continue;
    const fs::path d = unpacking.dest();
    EXPECT_EQ(testing::slurp(d / "lib/ollama/libggml.so"), "lib");
    EXPECT_EQ(testing::slurp(d / "lib/ollama/up"), "#!/bin/sh\n");
    EXPECT_TRUE(fs::equivalent(d / "ollama", d / "bin/ollama"));
    EXPECT_FALSE(fs::is_symlink(d / "ollama"));
  }
}

TEST(UnpackArchive, DropsSetIdBits) {
  testing::OpenUmask open_umask;
  Unpacking unpacking;
  ASSERT_EQ(unpacking.run({{"bin/", "", Kind::kFolder, 02755}, {"bin/ollama", "x", Kind::kFile, 06755}}),
            std::nullopt);
  EXPECT_EQ(testing::mode_of(unpacking.dest() / "bin"), 0755u);
  EXPECT_EQ(testing::mode_of(unpacking.dest() / "bin/ollama"), 0755u);
}

TEST(UnpackArchive, StopsPastItsEntryAndSizeCaps) {
  const std::vector<TarItem> three = {{"a", "12345"}, {"b", "12345"}, {"c", "12345"}};
  const struct {
    const char* name;
    UnpackLimits limits;
    std::optional<std::string> error;
  } cases[] = {
      {"at both caps", {3, 15}, std::nullopt},
      {"one entry too many", {2, 15}, "the archive holds more than 2 entries."},
      {"one byte too many", {3, 14}, "the archive unpacks to more than 14 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unpacking unpacking;
    EXPECT_EQ(unpacking.run(three, c.limits), c.error);
    // Not a byte written past the cap (the file may exist at its size).
    EXPECT_EQ(testing::slurp(unpacking.dest() / "c") == "12345", !c.error);
  }
}

TEST(RuntimeDownload, TheTestHookReplacesTheBuiltAddress) {
  testing::ScopedEnv url("TESSIVAR_TEST_URL_RUNTIME_DOWNLOAD", "http://127.0.0.1:9/runtime.tgz");
  EXPECT_EQ(build_install_settings().url, "http://127.0.0.1:9/runtime.tgz");
}

}  // namespace
}  // namespace tessivar::ollama
