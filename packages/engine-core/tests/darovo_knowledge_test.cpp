// A bot's knowledge documents on a temp files folder: the name rule as add
// and remove apply it, the size, text and count limits at their
// boundaries, what the listing shows and in which order, the files an add
// leaves, and two adds of one bot that would share a staging file.
#include "darovo/knowledge.hpp"

#include "darovo/store.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

// Its own namespace: the test files of a unity batch share one translation unit.
namespace tessivar::darovo::knowledge_cases {
namespace {

using namespace testing;
using knowledge::KnowledgeFile;
using std::filesystem::path;

// The messages are written out here, so a change of wording in the code fails these tests.
constexpr std::string_view kBadName = "Use a PDF, text, Markdown or CSV file with a plain file name.";
constexpr std::string_view kNoSuchDocument = "There is no such document.";

// The order of the members matters, since each path is built from the one above it. A test that
// needs untouched folders makes a new object, because documents stay until the object is gone.
struct Files {
  TempDir dir;
  path files = dir / "memory/bot/files";
  path folder = files / "knowledge";

  Result<KnowledgeFile, std::string> add(const std::string& name, const std::string& bytes = "data",
                                         const std::string& text = "some text") {
    return knowledge::add(files, name, bytes, text);
  }
  // The names keep the order of the listing and are not sorted here, so a test can check that
  // order through this helper.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const KnowledgeFile& f : knowledge::list(files)) out.push_back(f.name);
    return out;
  }
  // A document of that size without writing its bytes: the limits read
  // sizes from the listing.
  void sized(const std::string& name, std::uint64_t size) {
    put(folder / name, "");
    // Growing an empty file leaves a hole on file systems that support it, so a size of many
    // megabytes takes hardly any disk space.
    std::filesystem::resize_file(folder / name, size);
  }
};

// The string constructor with a count repeats a single byte, which is not enough for characters of
// several bytes.
std::string chars(std::size_t n, const std::string& one) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += one;
  return out;
}

TEST(DarovoKnowledge, FilesFolderOfABot) {
  TempDir dir;
  DarovoStore store(dir / "darovo", std::make_shared<FakeCredentialStore>());
  // The bot's id is used unchanged as a folder name, and the documents go one level deeper, into
  // "knowledge".
  EXPECT_EQ(bot_files_dir(store, "b-1"), dir / "darovo/memory/b-1/files");
}

TEST(DarovoKnowledge, NameRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Length is counted in characters, so 116 two-byte letters and ".pdf" pass at 236 bytes. The
  // staging file of the text adds ".tmp-upload" to that, 247 bytes in all, which still fits the
  // usual limit of 255 bytes for a file name. A space may lead a name but not end it.
  const std::vector<Case> cases = {
      {"notes.TXT", true},
      {"Report.PDF", true},
      {"long.markdown", true},
      {"data.csv", true},
      {"a b.md", true},
      {" leading.md", true},
      {"two..dots.md", true},
      {chars(116, "\u00e9") + ".pdf", true},  // 120 characters, 236 bytes
      {chars(117, "\u00e9") + ".pdf", false},
      {chars(116, "x") + ".pdf", true},
      {chars(117, "x") + ".pdf", false},
      {"letter.docx", false},
      {"README", false},
      {".hidden.md", false},
      {"trailing.md ", false},
      {"trailing.md.", false},
      {"x.\uff2d\uff24", false},  // full-width letters are not folded
      {"a/b.md", false},
      {"a\\b.md", false},
      {"a:b.md", false},
      {"a|b.md", false},
      {"a\"b.md", false},
      {"a*b.md", false},
      {"a?b.md", false},
      {"a<b>.md", false},
      {"a\tb.md", false},
      {"a\x7f"
       "b.md",
       false},
      {"a\u0085b.md", false},
      {"", false},
      {"bad\xff.md", false},
  };
  for (const Case& c : cases) {
    // Each name gets its own empty folder, so that a refused name can be shown to have created
    // nothing.
    Files f;
    auto added = f.add(c.name);
    EXPECT_EQ(added.ok(), c.valid) << c.name;
    if (added) {
      EXPECT_EQ(added->name, c.name);
      EXPECT_TRUE(knowledge::remove(f.files, c.name)) << c.name;
      continue;
    }
    EXPECT_EQ(added.error(), kBadName) << c.name;
    // The name is checked before any folder is made.
    EXPECT_FALSE(std::filesystem::exists(f.folder)) << c.name;
    // Removing by a name that could never have been added gives the same answer as an absent
    // document, not the message about names.
    auto removed = knowledge::remove(f.files, c.name);
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(removed.error(), kNoSuchDocument) << c.name;
  }
}

TEST(DarovoKnowledge, AddStoresBothFilesWhole) {
  Files f;
  // The mode checks below are meant to hold whatever the umask is, so document, text and .text
  // folder must get their owner-only modes from the add itself.
  OpenUmask umask;
  // The length is given because of the zero byte: 4 + 1 + 5 = 10. Without it the string would end
  // after "%PDF". The text has 12 characters in 14 bytes, which separates a count of characters
  // from a count of bytes.
  auto added = f.add("Report.pdf", std::string("%PDF\0bytes", 10), "héllo wörld\n");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->name, "Report.pdf");
  EXPECT_EQ(added->size, 10u);
  EXPECT_EQ(added->chars, 12u);
  EXPECT_GT(added->added_at, 0u);
  EXPECT_EQ(slurp(f.folder / "Report.pdf"), std::string("%PDF\0bytes", 10));
  EXPECT_EQ(slurp(f.folder / ".text/Report.pdf.txt"), "héllo wörld\n");
  EXPECT_EQ(mode_of(f.folder / "Report.pdf"), 0600u);
  EXPECT_EQ(mode_of(f.folder / ".text/Report.pdf.txt"), 0600u);
  EXPECT_EQ(mode_of(f.folder / ".text"), 0700u);
  // The staging name replaces the last extension, so Report.pdf goes through Report.tmp-upload and
  // its text Report.pdf.txt through Report.pdf.tmp-upload. Neither may remain after a successful
  // add.
  EXPECT_FALSE(std::filesystem::exists(f.folder / "Report.tmp-upload"));
  EXPECT_FALSE(std::filesystem::exists(f.folder / ".text/Report.pdf.tmp-upload"));
  // What the add returns has to equal what a later listing reads from disk, including the time.
  EXPECT_EQ(knowledge::list(f.files), std::vector<KnowledgeFile>{*added});

  // Adding a name again replaces both the document and its text and leaves one entry.
  auto replaced = f.add("Report.pdf", "new", "new text");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(slurp(f.folder / "Report.pdf"), "new");
  EXPECT_EQ(slurp(f.folder / ".text/Report.pdf.txt"), "new text");
  EXPECT_EQ(f.names(), std::vector<std::string>{"Report.pdf"});
}

TEST(DarovoKnowledge, SizeAndTextBoundaries) {
  Files f;
  // The limit is inclusive: exactly this many bytes pass, and one more is refused.
  EXPECT_TRUE(f.add("exact.pdf", std::string(knowledge::kMaxDocumentBytes, 'x')));
  // The blank text would be refused as well, so the message shows which check comes first.
  auto large = f.add("large.pdf", std::string(knowledge::kMaxDocumentBytes + 1, 'x'), "   ");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "A document can be at most 20 MB.");  // before the text is looked at

  // The text has a limit of its own, apart from the size of the document, which is a single byte
  // here.
  EXPECT_TRUE(f.add("text.txt", "x", std::string(knowledge::kMaxTextBytes, 't')));
  auto long_text = f.add("long.txt", "x", std::string(knowledge::kMaxTextBytes + 1, 't'));
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error(), "This document has more than 5 MB of text. Split it into smaller files.");

  // Blank is more than ASCII white space: the ideographic space and the no-break space do not
  // count as text either.
  for (const std::string& blank : {std::string(), std::string(" \n\t\r\n"), std::string("\u3000\u00a0 \n")}) {
    auto empty = f.add("scan.pdf", "x", blank);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "No text could be read from this document. A scanned PDF needs text recognition first.");
  }
  EXPECT_EQ(f.names(), (std::vector<std::string>{"exact.pdf", "text.txt"}));
}

TEST(DarovoKnowledge, FiftyDocumentsAndAReplacement) {
  Files f;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(f.add("doc" + std::to_string(i) + ".md"));
  // A leftover staging file has no document extension, so the listing further down must still give
  // 50 names, not 51.
  put(f.folder / "stray.tmp-upload", "not a document");
  auto refused = f.add("one-more.md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A bot can have at most 50 documents.");
  // The count is checked before the text is written, so a refusal leaves no orphan behind.
  EXPECT_FALSE(std::filesystem::exists(f.folder / ".text/one-more.md.txt"));
  // At the full count a known name is still accepted, since replacing it leaves the number at 50.
  auto replaced = f.add("doc7.md", "replaced", "replaced text");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size, 8u);
  EXPECT_EQ(f.names().size(), 50u);
  EXPECT_FALSE(f.add("DOC7.md"));  // byte-exact: another name
}

TEST(DarovoKnowledge, AllDocumentsTogetherAtMost100MiB) {
  Files f;
  constexpr std::uint64_t kMiB = 1'048'576;
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "d.pdf"}) f.sized(name, 20 * kMiB);
  // Together the five files take 4 * 20 + 15 = 95 MiB. Another 20 would make 115, so the new name
  // is refused.
  f.sized("e.pdf", 15 * kMiB);
  std::string twenty(20 * kMiB, 'x');
  auto refused = f.add("new.pdf", twenty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A bot's documents can take at most 100 MB together.");
  // The files were put in place directly and not added, so a .text folder could come only from the
  // refused add.
  EXPECT_FALSE(std::filesystem::exists(f.folder / ".text"));
  // The old size of the replaced document must be left out of the sum. Counting it would give 115
  // instead of exactly 100, which is still allowed.
  auto replaced = f.add("e.pdf", twenty);  // 80 + 20
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->size, 20 * kMiB);
}

TEST(DarovoKnowledge, ListingShowsValidPlainFilesInLowerCaseOrder) {
  Files f;
  // A folder that was never created lists as empty.
  EXPECT_EQ(knowledge::list(f.files), std::vector<KnowledgeFile>{});
  TempDir outside;
  put(outside / "target.md", "x");
  for (const char* name : {"b.md", "A.md", "c.md", "\u00c4b.md", "\u00e4.md"}) ASSERT_TRUE(f.add(name));
  put(f.folder / "c.tmp-upload", "staging");
  // A text without its document must not turn up as a document.
  put(f.folder / ".text/stray.txt", "orphan");
  std::filesystem::create_directories(f.folder / "x.md");
  std::filesystem::create_symlink(outside / "target.md", f.folder / "link.md");
  // Names are compared in lower case, beyond ASCII as well. The last two compare as "ä.md" and
  // "äb.md", and the dot sorts before the b; by plain bytes the capital Ä would come first.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"A.md", "b.md", "c.md", "\u00e4.md", "\u00c4b.md"}));

  // A folder, a link and an absent name all get the same answer, and the checks after the loop
  // show that neither the folder, the link nor its target was touched.
  for (const char* name : {"x.md", "link.md", "missing.md"}) {
    auto removed = knowledge::remove(f.files, name);
    ASSERT_FALSE(removed) << name;
    EXPECT_EQ(removed.error(), kNoSuchDocument) << name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(f.folder / "x.md"));
  EXPECT_TRUE(std::filesystem::is_symlink(f.folder / "link.md"));
  EXPECT_EQ(slurp(outside / "target.md"), "x");
}

TEST(DarovoKnowledge, ATextDeletedByHandCountsNoCharacters) {
  Files f;
  ASSERT_TRUE(f.add("notes.txt", "doc", "four"));
  ASSERT_TRUE(f.add("broken.txt", "doc", "text"));
  std::filesystem::remove(f.folder / ".text/notes.txt.txt");
  // These two bytes are not valid UTF-8, so a text that exists but cannot be read as text is
  // covered next to one that is gone.
  put(f.folder / ".text/broken.txt.txt", "\xff\xfe");
  std::vector<KnowledgeFile> listed = knowledge::list(f.files);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].chars, 0u);
  EXPECT_EQ(listed[1].chars, 0u);
  // A missing text must not stop the removal, or the document could not be deleted any more.
  EXPECT_TRUE(knowledge::remove(f.files, "notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(f.folder / "notes.txt"));
  // Removing a document takes its text along, readable or not.
  EXPECT_TRUE(knowledge::remove(f.files, "broken.txt"));
  EXPECT_FALSE(std::filesystem::exists(f.folder / ".text/broken.txt.txt"));
}

TEST(DarovoKnowledge, FailedWritesSayWhy) {
  Files f;
  // A plain file in this place makes it impossible to create the folder, so the add fails before
  // anything is stored.
  put(f.folder, "a file where the folder would be");
  auto no_folder = f.add("a.md");
  ASSERT_FALSE(no_folder);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message. The rest comes from the system and may differ.
  EXPECT_EQ(no_folder.error().rfind("Could not save: ", 0), 0u) << no_folder.error();
  std::filesystem::remove(f.folder);

  // The document's staging name taken by a folder: its text is already in
  // place, the document is not.
  std::filesystem::create_directories(f.folder / "b.tmp-upload/inside");
  auto no_document = f.add("b.md", "doc", "the text");
  ASSERT_FALSE(no_document);
  EXPECT_EQ(no_document.error().rfind("Could not save: ", 0), 0u) << no_document.error();
  EXPECT_NE(no_document.error().find("(os error "), std::string::npos) << no_document.error();
  // The text is put in place before the document. In the opposite order a failure between the two
  // would leave a listed document without its text.
  EXPECT_EQ(slurp(f.folder / ".text/b.md.txt"), "the text");
  EXPECT_FALSE(std::filesystem::exists(f.folder / "b.md"));
  // The text left behind does not show, because the listing starts from the documents.
  EXPECT_EQ(f.names(), std::vector<std::string>{});
}

TEST(DarovoKnowledge, AddsOfOneBotTakeTurns) {
  TempDir dir;
  DarovoStore store(dir / "darovo", std::make_shared<FakeCredentialStore>());
  // report.pdf and report.txt both stage through report.tmp-upload.
  const std::string pdf(1 << 20, 'p');
  // With 1 MiB each, the two writes last long enough to overlap, and the different letters reveal
  // a mixed or swapped file.
  const std::string txt(1 << 20, 't');
  // A clash depends on timing and may not show in one run, hence the rounds. From the second round
  // on, both adds replace existing documents.
  for (int round = 0; round < 10; ++round) {
    // Starting both results as errors means that an add which stored no result fails the checks
    // below.
    Result<KnowledgeFile, std::string> first = Err(std::string("not run"));
    Result<KnowledgeFile, std::string> second = Err(std::string("not run"));
    std::thread a([&] { first = add_knowledge(store, "bot", "report.pdf", pdf, "pdf text"); });
    std::thread b([&] { second = add_knowledge(store, "bot", "report.txt", txt, "txt text"); });
    // Both threads are joined before any assertion: an ASSERT_ that returned earlier would destroy
    // a running std::thread, which ends the program. The joins also make it correct to read the
    // results without a lock.
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    path folder = bot_files_dir(store, "bot") / "knowledge";
    // Success alone is not enough, since a shared staging file could put one document's bytes
    // under the other's name. The whole contents are therefore compared.
    ASSERT_EQ(slurp(folder / "report.pdf"), pdf);
    ASSERT_EQ(slurp(folder / "report.txt"), txt);
  }
}

}  // namespace
}  // namespace tessivar::darovo::knowledge_cases
