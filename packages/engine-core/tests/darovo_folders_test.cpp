// Watched folders on temp trees: the file-name patterns (a pathological one
// included), which entries of a folder count, the seen-file snapshots at
// launch and at a plan change, the bots offered to the scan, and the
// listing of a bot's documents with the document-name rule.
#include "darovo/folders.hpp"
#include "darovo/knowledge.hpp"
#include "darovo/store.hpp"

#include "json/record.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::darovo::folders {
namespace {

using records::BotState;
using records::FlightPlan;
using std::filesystem::path;
using testing::put;
using testing::TempDir;

// A plan whose triggers are folder triggers on these (path, pattern) pairs;
// an empty pattern leaves the member out.
FlightPlan watching(const std::vector<std::pair<path, std::string>>& folders) {
  // The plan is built as JSON and read back, so a trigger without a pattern reaches the tests in
  // the form the reader gives it, not as a hand-filled struct.
  nlohmann::json plan = {{"id", "bot-1"}, {"name", "Bot"}, {"triggers", nlohmann::json::array()}};
  for (const auto& [folder, pattern] : folders) {
    nlohmann::json trigger = {{"type", "folder"}, {"path", folder.string()}};
    if (!pattern.empty()) trigger["pattern"] = pattern;
    plan["triggers"].push_back(trigger);
  }
  auto read = json::read<FlightPlan>(plan.dump());
  // A gtest ASSERT_ cannot be used in a function that returns a value, so a plan the reader
  // rejects ends the whole test program here.
  if (!read) std::abort();
  return std::move(*read);
}

// Sorting by byte value keeps the expectations independent of the order in which the file system
// hands out directory entries.
std::vector<std::string> names_of(const std::vector<FolderFile>& files) {
  std::vector<std::string> names;
  for (const FolderFile& f : files) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  return names;
}

// A pattern has to cover the whole name, so "a*b*c" fails on "aXXbYYcZ" because of the last Z. A
// star may stand for nothing, and a question mark takes exactly one character, however many bytes
// that is. For "*ab" on "aab" the star first takes nothing, the b then meets the second a, and the
// match succeeds once the star has grown to one a. A matcher that does not go back to the last
// star fails that case.
TEST(DarovoFolders, PatternMatching) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  } cases[] = {
      {"*.pdf", "Report.PDF", true},
      {"*.pdf", "a.pdf", true},
      {"*.pdf", "a.pdf.txt", false},
      {"*.pdf", ".pdf", true},
      {"IMG_????.jpg", "img_0001.JPG", true},
      {"IMG_????.jpg", "IMG_01.jpg", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"**", "", true},
      {"a*", "", false},
      {"?", "", false},
      {"?", "\u00e9", true},  // one character of two bytes
      {"??", "\u00e9", false},
      {"?", "\xFF", true},  // a broken byte is one character
      {"\u00e4*", "\u00c4.txt", false},  // no folding beyond ASCII
      {"\u00c4.txt", "\u00c4.TXT", true},
      {"[a].txt", "[a].txt", true},
      {"[a].txt", "a.txt", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYYcZ", false},
      {"*ab", "aab", true},
      {"*a*b", "xaxxbxb", true},
      {"a*b", "a", false},
      {"report", "REPORT", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
}

TEST(DarovoFolders, ManyStarsAgainstALongNameReturnAtOnce) {
  // The first pattern asks for a b that the name does not have, so it can fail only after the
  // placements of its eight a's are ruled out. There are more than 10^14 ways to choose those
  // places among 255 letters, which is why a plain recursive matcher would not finish.
  const std::string name(255, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(glob_match("*a*a*a*a*a*a*a*a*a", name));
  // Trying every split per star would take longer than the machine lasts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(DarovoFolders, OnlyVisibleRegularFilesThatMatch) {
  TempDir dir;
  // Five bytes, which the comparison of the whole entry further down expects as the size.
  put(dir / "real.pdf", "12345");
  put(dir / "notes.txt", "n");
  put(dir / ".hidden.pdf", "h");
  // Office programs leave lock files with this prefix beside an open document. The name is not
  // hidden by a dot, so it needs a rule of its own.
  put(dir / "~$lock.pdf", "l");
  put(dir / "sub.pdf" / "inner.pdf", "i");  // a folder named like a file, never entered
  // The link points at a file that does count, so its absence from the list shows that the entry
  // itself is judged and not its target.
  std::filesystem::create_symlink(dir / "real.pdf", dir / "link.pdf");
  // The byte 0xFF is not valid UTF-8. The file is still listed, but with U+FFFD in place of the
  // byte, so the listed name is no longer the name on disk.
  put(dir / "bad\xff.pdf", "b");
  ::mkfifo((dir / "pipe.pdf").c_str(), 0600);

  EXPECT_EQ(names_of(list_matching(dir.path(), "*")),
            (std::vector<std::string>{"bad\ufffd.pdf", "notes.txt", "real.pdf"}));
  // Upper and lower case letters are equal here too: "R*.PDF" picks real.pdf, and the name comes
  // back as it is written on disk.
  std::vector<FolderFile> pdfs = list_matching(dir.path(), "R*.PDF");
  EXPECT_EQ(pdfs, (std::vector<FolderFile>{{"real.pdf", 5}}));
  // A folder that does not exist and a path that names a plain file both give an empty list, not
  // an error.
  EXPECT_TRUE(list_matching(dir / "missing", "*").empty());
  EXPECT_TRUE(list_matching(dir / "notes.txt", "*").empty());
}

TEST(DarovoFolders, WatchesAreTheFolderTriggersInOrder) {
  FlightPlan plan = watching({{"/home/me/in", ""}, {"/home/me/scans", "*.pdf"}, {"/home/me/in", "*.csv"}});
  // A schedule trigger between the folder triggers has to be skipped without disturbing the order
  // of the rest. The folder named twice stays two watches with their own patterns, and the
  // left-out pattern comes back as "*".
  plan.triggers.insert(plan.triggers.begin() + 1, records::TriggerSchedule{"1h", std::nullopt});
  EXPECT_EQ(plan::folder_triggers(plan),
            (std::vector<FolderWatch>{{"/home/me/in", "*"}, {"/home/me/scans", "*.pdf"}, {"/home/me/in", "*.csv"}}));
}

TEST(DarovoFolders, LaunchSnapshotTakesThePresentFilesOnly) {
  TempDir dir;
  for (std::string name : {"c.pdf", "a.pdf", "b.PDF", "skip.txt"}) put(dir / name, "x");
  FlightPlan plan = watching({{dir.path(), "*.pdf"}, {dir / "missing", ""}});
  BotState state;
  sync_seen(plan, state);
  // The missing folder gets an entry as well, with no names in it. A watch with an empty snapshot
  // is thus distinct from a watch that has no snapshot yet.
  EXPECT_EQ(state.folder_seen, (records::FolderSeen{{dir.path().string(), {"a.pdf", "b.PDF", "c.pdf"}},
                                                    {(dir / "missing").string(), {}}}));

  put(dir / "d.pdf", "x");
  sync_seen(plan, state);
  // The second sync finds an entry for this folder and leaves it alone. Were the snapshot taken
  // again, a file that arrived between two syncs would be counted as seen, although the listing
  // shows it as present.
  EXPECT_FALSE(state.folder_seen[dir.path().string()].contains("d.pdf"));
  EXPECT_EQ(names_of(list_matching(dir.path(), "*.pdf")),
            (std::vector<std::string>{"a.pdf", "b.PDF", "c.pdf", "d.pdf"}));
}

TEST(DarovoFolders, PlanChangeDropsAndAddsWatchesOnly) {
  TempDir dir;
  put(dir / "kept" / "k1.txt", "x");
  put(dir / "gone" / "g1.txt", "x");
  put(dir / "new" / "n1.txt", "x");
  put(dir / "new" / "n2.csv", "x");
  BotState state;
  // After this first sync the state holds g1.txt for one folder and k1.txt for the other, the
  // starting point for the plan change.
  sync_seen(watching({{dir / "gone", ""}, {dir / "kept", ""}}), state);
  put(dir / "kept" / "k2.txt", "x");  // arrived after the snapshot: stays unseen

  // Two watches of one new folder: the first one's pattern decides.
  sync_seen(watching({{dir / "kept", ""}, {dir / "new", "*.txt"}, {dir / "new", "*"}}), state);
  // The dropped folder loses its entry and the kept one still has k1.txt alone. The new folder is
  // recorded with "*.txt", so n2.csv stays out even though the second watch would match it.
  EXPECT_EQ(state.folder_seen,
            (records::FolderSeen{{(dir / "kept").string(), {"k1.txt"}}, {(dir / "new").string(), {"n1.txt"}}}));
  // A path differing in case is another folder.
  sync_seen(watching({{dir / "KEPT", ""}}), state);
  // With case-sensitive names there is no folder KEPT on disk, so its snapshot is empty, and
  // nothing is carried over from the entry for "kept".
  EXPECT_EQ(state.folder_seen, (records::FolderSeen{{(dir / "KEPT").string(), {}}}));
}

TEST(DarovoFolders, SnapshotKeepsAtMostTheLimit) {
  TempDir dir;
  // The loop includes kMaxSeen itself and so makes one file more than the limit. With exactly
  // kMaxSeen files the test would pass even without a limit.
  for (std::size_t i = 0; i <= kMaxSeen; ++i) put(dir / ("f" + std::to_string(i) + ".txt"), "");
  BotState state;
  sync_seen(watching({{dir.path(), ""}}), state);
  EXPECT_EQ(state.folder_seen[dir.path().string()].size(), kMaxSeen);
}

TEST(DarovoFolders, ScanOffersLaunchedWatchingBotsWithoutAnOpenFlight) {
  Registry registry;
  auto add = [&](const std::string& id, bool launched, bool watches) {
    BotEntry entry;
    // The helper gives each plan the id "bot-1", so the id has to be set afterwards.
    entry.plan = watches ? watching({{"/home/me/" + id, ""}}) : FlightPlan{};
    entry.plan.id = id;
    entry.state.launched = launched;
    if (watches) entry.state.folder_seen["/home/me/" + id] = {"old.txt"};
    registry.bots[id] = entry;
  };
  add("a", true, true);
  add("b", true, true);
  add("c", false, true);
  add("d", true, false);
  // A flight in the state NeedsYou still counts as open and holds its bot back.
  registry.open_flights["f1"] = OpenFlight{"b", records::FlightStatus::NeedsYou};

  std::vector<ScanCandidate> offered = scan_candidates(registry);
  // Of the four bots b has an open flight, c is not launched and d has no folder trigger. The
  // candidate for a carries its watches and its seen files along with the id.
  EXPECT_EQ(offered, (std::vector<ScanCandidate>{{"a", {{"/home/me/a", "*"}}, {{"/home/me/a", {"old.txt"}}}}}));

  // Without open flights b joins a, while c and d remain left out. The size is asserted first
  // because the next check reads the second element.
  registry.open_flights.clear();
  offered = scan_candidates(registry);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[1].bot_id, "b");
}

// ---- bot documents ------------------------------------------------------------------

void set_mtime(const path& file, std::int64_t seconds, long nanos) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(DarovoKnowledge, DocumentFolderListing) {
  TempDir dir;
  put(dir / "report.pdf", std::string(1234, 'p'));
  put(dir / ".text" / "report.pdf.txt", "h\u00e9llo w\u00f6rld!");  // 12 characters, 14 bytes
  put(dir / "tool.exe", "x");
  put(dir / ".text" / "tool.exe.txt", "x");
  put(dir / "Notes.MD", "m");  // its text missing
  put(dir / "broken.txt", "b");
  // The text is present but is not valid UTF-8, which counts as zero characters, the same as a
  // missing text.
  put(dir / ".text" / "broken.txt.txt", "bad \xff");
  put(dir / "old.csv", "c");
  put(dir / "dir.pdf" / "x", "");
  std::filesystem::create_symlink(dir / "report.pdf", dir / "link.pdf");
  // The listing gives milliseconds and cuts off the rest: 123'999'999 ns becomes 123 ms, not 124.
  set_mtime(dir / "report.pdf", 1'700'000'000, 123'999'999);
  // A time before 1970 has no unsigned millisecond value and is listed as 0.
  set_mtime(dir / "old.csv", -100, 0);

  std::vector<knowledge::KnowledgeFile> listing = knowledge::list_entries(dir.path());
  // The entries are sorted here by byte value, so that the indexes below are fixed: N comes before
  // b, o and r.
  std::sort(listing.begin(), listing.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // The listing leaves out tool.exe for its extension although it has a text, and also the folder
  // dir.pdf, the link and the .text folder.
  ASSERT_EQ(listing.size(), 4u);
  EXPECT_EQ(listing[0].name, "Notes.MD");
  EXPECT_EQ(listing[0].chars, 0u);
  EXPECT_EQ(listing[1].name, "broken.txt");
  EXPECT_EQ(listing[1].chars, 0u);
  EXPECT_EQ(listing[2], (knowledge::KnowledgeFile{"old.csv", 1, 0, 0}));
  EXPECT_EQ(listing[3], (knowledge::KnowledgeFile{"report.pdf", 1234, 12, 1'700'000'000'123}));

  // The lookup compares names byte for byte, unlike the file-name patterns, so a different first
  // letter finds nothing.
  EXPECT_EQ(knowledge::take_named(listing, "report.pdf"), listing[3]);
  EXPECT_EQ(knowledge::take_named(listing, "Report.pdf"), std::nullopt);
  EXPECT_TRUE(knowledge::list_entries(dir / "missing").empty());
}

// The limit is 120 characters with the extension included: 116 + 4 passes and 117 + 4 does not.
// What follows the last dot decides the type, in either case of letters, and a bare "txt" has no
// extension. Control characters are refused beyond the ASCII range too, as U+0085 shows.
TEST(DarovoKnowledge, DocumentNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"report.pdf", true},
      {"REPORT.PDF", true},
      {"a.Markdown", true},
      {"data.final.csv", true},
      {"\u00fcbersicht.md", true},
      {std::string(116, 'n') + ".txt", true},
      {std::string(117, 'n') + ".txt", false},  // 121 characters
      {"", false},
      {".hidden.txt", false},
      {"notes.txt.", false},
      {"notes.txt ", false},
      {"noextension", false},
      {"tool.exe", false},
      {"txt", false},
      {"a:b.txt", false},
      {"a/b.txt", false},
      {"a\\b.txt", false},
      {"a|b.txt", false},
      {"a\"b.txt", false},
      {"tab\t.txt", false},
      {"c1\u0085.txt", false},
      {"del\x7f.txt", false},
      {"bad\xff.txt", false},
      {"report.p\u00c4f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(knowledge::valid_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace tessivar::darovo::folders
