// The engine's one extraction: which entries it takes from zip and tar.gz,
// strip, set-id bits, its caps, and that nothing lands outside the folder.
#include "archive/extract.hpp"

#include "support/temp_dir.hpp"
#include "support/tgz.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::archive {
namespace {

namespace fs = std::filesystem;
using testing::TarItem;
using Kind = TarItem::Kind;

enum class Container { kTgz, kZip };

// Extracts `items` into <temp>/dest; the failure, or nothing.
class Extracting {
 public:
  // Packs the items into one file and leaves the rest to run_file(), which tests call directly
  // when they write the archive bytes themselves or want no archive at all.
  std::optional<ExtractError> run(const std::vector<TarItem>& items, std::uint32_t strip = 0, const Limits& limits = {},
                                  Container container = Container::kTgz) {
    testing::put(archive(), container == Container::kTgz ? testing::tgz(items) : testing::zip(items));
    return run_file(strip, limits);
  }
  std::optional<ExtractError> run_file(std::uint32_t strip = 0, const Limits& limits = {}) {
    // canonical() fails on a path that does not exist, so the folder has to be made first. It is
    // therefore there after a refused extraction too, which nothing_escaped() counts on.
    fs::create_directories(dest());
    auto done = extract(archive(), fs::canonical(dest()), strip, limits);
    if (done) return std::nullopt;
    return done.error();
  }
  fs::path dest() const { return dir_ / "dest"; }
  fs::path archive() const { return dir_ / "archive"; }
  // Nothing but the archive and dest beside dest, and no link in dest that
  // leads out of it.
  bool nothing_escaped() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++n;
    // An entry such as ../x would land beside dest and make three. The count also means that this
    // check needs an archive to have been written.
    if (n != 2) return false;
    const fs::path top = fs::canonical(dest());
    // The iterator does not follow links to folders by default, so a link is looked at as an entry
    // and not walked through.
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (!e.is_symlink()) continue;
      // Unlike canonical(), this does not fail when the link's target is missing.
      const fs::path reached = fs::weakly_canonical(e.path());
      // The comparison goes by path component and top has to be used up completely, so /t/dest2
      // does not pass as inside /t/dest, as it would with a text prefix.
      if (std::mismatch(top.begin(), top.end(), reached.begin(), reached.end()).first != top.end()) {
        ADD_FAILURE() << e.path() << " leads to " << reached;
        return false;
      }
    }
    return true;
  }

 private:
  testing::TempDir dir_;
};

// Success gives an empty optional, so one comparison checks both whether extraction failed and
// with what text.
std::optional<std::string> detail_of(const std::optional<ExtractError>& e) {
  if (!e) return std::nullopt;
  return e->detail;
}

// A symbolic link's target counts from the folder that holds the link: ../../bin/./ollama in
// lib/ollama reaches the top and goes down again, whereas ../../x in lib climbs one step past it.
// A hard link's target is instead a name counted from the top of the archive.
TEST(ArchiveExtract, TakesOnlyFilesFoldersAndLinksThatStayInside) {
  const struct {
    const char* name;
    std::vector<TarItem> items;
    bool refused;
    std::optional<std::string> detail;  // our own refusal's text; nothing: libarchive's
  } cases[] = {
      {"files, folders and links that stay inside",
       {{"bin/", "", Kind::kFolder},
        {"bin/ollama", "#!/bin/sh\n"},
        {"lib/ollama/libggml.so.1", "lib"},
        {"lib/ollama/libggml.so", "libggml.so.1", Kind::kSymlink},
        {"lib/ollama/up", "../../bin/./ollama", Kind::kSymlink},
        {"ollama", "bin/ollama", Kind::kHardLink}},
       false,
       std::nullopt},
      {"a name that climbs out", {{"../x", "x"}}, true, "refused the entry ../x."},
      {"a name that climbs out further down", {{"a/../../x", "x"}}, true, "refused the entry a/../../x."},
      {"an absolute name", {{"/etc/x", "x"}}, true, "refused the entry /etc/x."},
      {"an absolute link", {{"lib", "/etc", Kind::kSymlink}}, true, "refused the entry lib."},
      {"a link out of the top", {{"up", "..", Kind::kSymlink}}, true, "refused the entry up."},
      {"a link that climbs past the top", {{"lib/up", "../../x", Kind::kSymlink}}, true, "refused the entry lib/up."},
      // "s/.." is the top lexically, but its parent when s is itself a link
      // to ".." made by an earlier entry.
      {"a link whose \"..\" follows a name",
       {{"d/s", "..", Kind::kSymlink}, {"d/t", "s/../x", Kind::kSymlink}},
       true,
       "refused the entry d/t."},
      {"an empty link", {{"empty", "", Kind::kSymlink}}, true, "refused the entry empty."},
      // The link itself stays inside; libarchive refuses the write through it.
      {"a file written through a link",
       {{"d/", "", Kind::kFolder}, {"l", "d", Kind::kSymlink}, {"l/f", "x"}},
       true,
       std::nullopt},
      {"a hard link to an absolute name", {{"p", "/etc/passwd", Kind::kHardLink}}, true, "refused the entry p."},
      {"a hard link out", {{"x", "../x", Kind::kHardLink}}, true, "refused the entry x."},
      // A hard link to a symbolic link is that link again at the hard
      // link's place, where its ".." climb further: from the top, the twelve
      // of l/lnk reach the root.
      {"a hard link to a link that stays inside only where it is",
       {{"a/b/c/d/e/f/g/h/i/j/k/l/lnk", "../../../../../../../../../../../../etc", Kind::kSymlink},
        {"escape", "a/b/c/d/e/f/g/h/i/j/k/l/lnk", Kind::kHardLink}},
       true,
       "refused the entry escape."},
      {"a hard link to a link one folder down",
       {{"d/lnk", "../x", Kind::kSymlink}, {"x", "x"}, {"up", "d/lnk", Kind::kHardLink}},
       true,
       "refused the entry up."},
      {"a pipe", {{"fifo", "", Kind::kFifo}}, true, "refused the entry fifo."},
      {"a device", {{"null", "", Kind::kCharDevice}}, true, "refused the entry null."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Extracting extracting;
    auto failed = extracting.run(c.items);
    EXPECT_EQ(failed.has_value(), c.refused);
    if (failed) EXPECT_FALSE(failed->not_opened);
    if (c.detail) EXPECT_EQ(detail_of(failed), c.detail);
    // Checked after refusals too, since entries ahead of the refused one may already be on disk.
    EXPECT_TRUE(extracting.nothing_escaped());
    // The checks below name files of the one accepted case; another accepted case would need its
    // own.
    if (c.refused) continue;
    const fs::path d = extracting.dest();
    EXPECT_EQ(testing::slurp(d / "lib/ollama/libggml.so"), "lib");
    EXPECT_EQ(testing::slurp(d / "lib/ollama/up"), "#!/bin/sh\n");
    // equivalent() follows links, so a symbolic link would pass here as well; the next line rules
    // that out.
    EXPECT_TRUE(fs::equivalent(d / "ollama", d / "bin/ollama"));
    EXPECT_FALSE(fs::is_symlink(d / "ollama"));
  }
}

// Strip 1 turns node-v22/bin/node into bin/node and leaves nothing of the node-v22 folder or
// README, which are skipped. A hard link's target is an archive name and is cut as well, but a
// symbolic link's target is relative to the link and has to stay ../lib/npm.
TEST(ArchiveExtract, StripDropsLeadingComponentsOfNamesAndHardLinks) {
  const std::vector<TarItem> items = {{"node-v22/", "", Kind::kFolder},
                                      {"node-v22/bin/node", "node"},
                                      {"node-v22/bin/npm", "../lib/npm", Kind::kSymlink},
                                      {"node-v22/lib/npm", "npm"},
                                      {"README", "top"}};
  std::vector<TarItem> with_hard_link = items;
  with_hard_link.push_back({"node-v22/bin/nodejs", "node-v22/bin/node", Kind::kHardLink});
  const struct {
    const char* name;
    Container container;
    std::uint32_t strip;
    std::vector<std::string> present;  // under dest
    std::vector<std::string> absent;
  } cases[] = {
      {"tar.gz, strip 1", Container::kTgz, 1, {"bin/node", "bin/npm", "bin/nodejs", "lib/npm"}, {"node-v22", "README"}},
      {"tar.gz, no strip", Container::kTgz, 0, {"node-v22/bin/node", "node-v22/bin/nodejs", "README"}, {"bin"}},
      {"zip, strip 1", Container::kZip, 1, {"bin/node", "bin/npm", "lib/npm"}, {"node-v22", "README"}},
      {"zip, no strip", Container::kZip, 0, {"node-v22/bin/node", "node-v22/lib/npm", "README"}, {"bin"}},
      // Every entry has no more than two components: all are skipped.
      {"tar.gz, strip past every name", Container::kTgz, 3, {}, {"node-v22", "bin", "README", "node", "npm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Extracting extracting;
    // zip has no hard links
    ASSERT_EQ(
        detail_of(extracting.run(c.container == Container::kTgz ? with_hard_link : items, c.strip, {}, c.container)),
        std::nullopt);
    // exists() follows links, so bin/npm passes only if its target was extracted too.
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(extracting.dest() / p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(extracting.dest() / p)) << p;
    if (c.strip == 1) {
      EXPECT_EQ(testing::slurp(extracting.dest() / "bin/npm"), "npm");
      if (c.container == Container::kTgz)
        EXPECT_TRUE(fs::equivalent(extracting.dest() / "bin/nodejs", extracting.dest() / "bin/node"));
    }
    EXPECT_TRUE(extracting.nothing_escaped());
  }
}

TEST(ArchiveExtract, KeepsExecutableBitsAndDropsSetIdAndStickyBits) {
  // A umask such as 077 would turn 0755 into 0700, so the exact modes compared below depend on it.
  testing::OpenUmask open_umask;
  for (Container container : {Container::kTgz, Container::kZip}) {
    SCOPED_TRACE(container == Container::kTgz ? "tar.gz" : "zip");
    Extracting extracting;
    // 03755 is set-group-id (02000) plus sticky (01000) on 0755, and 06755 is set-user-id (04000)
    // plus set-group-id on 0755; both must end as 0755. The plain 0644 shows that no executable
    // bit is added.
    ASSERT_EQ(detail_of(extracting.run({{"bin/", "", Kind::kFolder, 03755},
                                        {"bin/ollama", "x", Kind::kFile, 06755},
                                        {"bin/data", "x", Kind::kFile, 0644}},
                                       0, {}, container)),
              std::nullopt);
    EXPECT_EQ(testing::mode_of(extracting.dest() / "bin"), 0755u);
    EXPECT_EQ(testing::mode_of(extracting.dest() / "bin/ollama"), 0755u);
    EXPECT_EQ(testing::mode_of(extracting.dest() / "bin/data"), 0644u);
  }
}

// The caps are inclusive: three files of five bytes pass at 3 entries and 15 bytes, and fail at 2
// entries or at 14 bytes. The zeros come to 4 MiB against a cap of 1 MiB, so the unpacked size is
// what has to be counted.
TEST(ArchiveExtract, StopsAtItsEntryAndSizeCaps) {
  const std::vector<TarItem> three = {{"a", "12345"}, {"b", "12345"}, {"c", "12345"}};
  // Deflates to a few KiB.
  const std::vector<TarItem> bomb = {{"zeros", std::string(4 << 20, '\0')}};
  const struct {
    const char* name;
    std::vector<TarItem> items;
    Container container;
    Limits limits;
    std::optional<std::string> detail;
  } cases[] = {
      {"at both caps", three, Container::kTgz, {3, 15}, std::nullopt},
      {"one entry too many", three, Container::kTgz, {2, 15}, "the archive holds more than 2 entries."},
      {"one byte too many", three, Container::kTgz, {3, 14}, "the archive unpacks to more than 14 bytes."},
      {"a zip one entry past", three, Container::kZip, {2, 15}, "the archive holds more than 2 entries."},
      {"a compressed zip past the bytes",
       bomb,
       Container::kZip,
       {10, 1 << 20},
       "the archive unpacks to more than 1048576 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Extracting extracting;
    const std::string packed = c.container == Container::kTgz ? testing::tgz(c.items) : testing::zip(c.items);
    // Only the case with the zeros has a single item. Its archive stays below 64 KiB, so a cap on
    // the packed size could not have stopped it.
    if (c.items.size() == 1) ASSERT_LT(packed.size(), 64u << 10);
    EXPECT_EQ(detail_of(extracting.run(c.items, 0, c.limits, c.container)), c.detail);
    // Nothing written past the cap. libarchive gives a cut file its
    // announced size as a hole, so the disk's blocks are what counts.
    std::uintmax_t allocated = 0;
    for (const auto& e : fs::recursive_directory_iterator(extracting.dest())) {
      struct stat st {};
      if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) allocated += std::uintmax_t(st.st_blocks) * 512;
    }
    // The 64 KiB of slack covers rounding to whole disk blocks: with 4 KiB blocks, a five-byte
    // file already takes 4096 bytes.
    EXPECT_LE(allocated, c.limits.bytes + (64u << 10));
    // File c is complete exactly when no cap was hit. It holds bytes 11 to 15 of the total, so a
    // cap of 14 cuts its last one.
    if (c.items.size() == 3) EXPECT_EQ(testing::slurp(extracting.dest() / "c") == "12345", !c.detail);
  }
}

// not_opened is set when the file itself cannot be opened; bytes that are no archive and an
// archive that ends early are failures that leave it false.
TEST(ArchiveExtract, TellsABrokenArchiveFromOneThatCannotBeOpened) {
  {
    SCOPED_TRACE("not an archive");
    Extracting extracting;
    testing::put(extracting.archive(), "this is not an archive at all, just text\n");
    auto failed = extracting.run_file();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->not_opened);
  }
  {
    SCOPED_TRACE("a tar.gz cut in half");
    Extracting extracting;
    // Bytes that do not compress, so half the archive ends inside them.
    std::string noise(200000, '\0');
    std::uint32_t state = 1;
    // A linear congruential generator whose 32-bit state wraps on overflow. The top byte is taken
    // because the low bits repeat with short periods; the first state is 1015568748, which gives
    // the byte 60. The fixed start makes the noise the same on each run.
    for (char& ch : noise) ch = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    std::string packed = testing::tgz({{"big", noise}, {"after", "x"}});
    testing::put(extracting.archive(), packed.substr(0, packed.size() / 2));
    auto failed = extracting.run_file();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->not_opened);
    EXPECT_FALSE(fs::exists(extracting.dest() / "after"));
  }
  {
    SCOPED_TRACE("a missing file");
    Extracting extracting;
    // No archive was written, so opening fails with the system's own text for a missing file, of
    // which only a part is compared.
    auto failed = extracting.run_file();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->not_opened);
    EXPECT_NE(failed->detail.find("No such file"), std::string::npos) << failed->detail;
  }
}

}  // namespace
}  // namespace tessivar::archive
