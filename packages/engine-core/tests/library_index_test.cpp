/*
 * Tests the library's index file, library/index.json, through its effects on disk. Each test opens
 * a library on the fixture's root, changes it with add_link or register_file, then looks at the
 * index held in memory through read_index or find_item, or at the raw bytes of the file. Opening
 * reads the index and leaves the files as they are; a change is what saves it. An index that can't
 * be read counts as empty and is set aside at that first save.
 */
#include "library/listing.hpp"
#include "library/operations.hpp"
#include "library/store.hpp"

#include "library_test_home.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::library {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

class LibraryIndexFile : public LibraryHome {
 protected:
  fs::path index_file() const { return index_path(root); }
  fs::path bad_file() const { return root / "library" / "index.json.bad"; }
};

// One complete registered entry, spliced as raw text into both the object and the array form
// below.
const std::string kEntry = R"({"id":"e1","title":"T","path":"/nowhere","sourceApp":"quodex","createdAt":7})";

TEST_F(LibraryIndexFile, ReadingRulesAndTheFileSetAsideOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    std::size_t registered;
    std::size_t links;
    bool set_aside;  // the first save keeps the old file as index.json.bad
  };
  // Two forms are accepted: an object with optional members, and an array of one or two giving
  // registered, then links. One bad part empties the whole index: e1 is well formed, yet it is
  // dropped along with the e2 that lacks createdAt, so that row expects 0 and not 1.
  const Case cases[] = {
      {"missing", std::nullopt, 0, 0, false},
      {"empty object", "{}", 0, 0, false},
      {"only registered", R"({"registered":[)" + kEntry + "]}", 1, 0, false},
      {"unknown members", R"({"x":1,"links":{"file:e1":[{"app":"a","label":"l","at":1}]},"y":[]})", 0, 1, false},
      {"array of two", "[[" + kEntry + R"(],{"image:i":[["a","l",null,2]]}])", 1, 1, false},
      {"array of one", "[[" + kEntry + "]]", 1, 0, false},
      {"array of three", "[[],{},[]]", 0, 0, true},
      {"entry without createdAt",
       R"({"registered":[)" + kEntry + R"(,{"id":"e2","title":"T","path":"/p","sourceApp":"s"}]})", 0, 0, true},
      {"a negative time", R"({"links":{"a":[{"app":"a","label":"l","at":-1}]}})", 0, 0, true},
      {"not JSON", "{\"registered\": [", 0, 0, true},
      {"two documents", "{} {}", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root, so an index or a .bad file from the case before must not remain.
    fs::remove_all(root / "library");
    if (c.text) put("library/index.json", *c.text);
    auto library = open(root);
    auto counts = library->read_index([](const IndexFile& index) {
      return std::pair{index.registered.size(), index.links.size()};
    });
    EXPECT_EQ(counts.first, c.registered);
    EXPECT_EQ(counts.second, c.links);
    EXPECT_FALSE(fs::exists(bad_file()));  // nothing moves before a save

    // The first change, and so the first save. No case uses the key "image:new", so the count of
    // link keys grows by exactly one.
    add_link(*library, "image:new", Link{"pallex", "Used", std::nullopt, 9});
    nlohmann::json saved = nlohmann::json::parse(slurp(index_file()));
    EXPECT_EQ(saved["registered"].size(), c.registered);  // kept, unknown members dropped
    EXPECT_EQ(saved["links"].size(), c.links + 1);
    EXPECT_EQ(fs::exists(bad_file()), c.set_aside);
    // The old text is kept byte for byte, even where it isn't JSON.
    if (c.set_aside) EXPECT_EQ(slurp(bad_file()), *c.text);
  }
}

TEST_F(LibraryIndexFile, WrittenBytesWithLinkKeysInUtf8Order) {
  auto library = open(root);
  // Added before "B" but written after it, since 0x42 sorts before 0x61. An absent target is
  // written as null, not left out.
  add_link(*library, "a", Link{"quodex", "Sent", "doc-1", 2});
  add_link(*library, "B", Link{"pallex", "Used", std::nullopt, 1});
  EXPECT_EQ(slurp(index_file()),
            "{\n"
            "  \"registered\": [],\n"
            "  \"links\": {\n"
            "    \"B\": [\n"
            "      {\n"
            "        \"app\": \"pallex\",\n"
            "        \"label\": \"Used\",\n"
            "        \"target\": null,\n"
            "        \"at\": 1\n"
            "      }\n"
            "    ],\n"
            "    \"a\": [\n"
            "      {\n"
            "        \"app\": \"quodex\",\n"
            "        \"label\": \"Sent\",\n"
            "        \"target\": \"doc-1\",\n"
            "        \"at\": 2\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // No temporary file may remain beside the index after a save.
  EXPECT_FALSE(fs::exists(root / "library" / "index.json.tmp"));

  // What was written reads back as it was held.
  auto held = library->read_index([](const IndexFile& index) { return index; });
  // A second library on the same root has just the file to go by, so equality shows that nothing
  // was lost in writing.
  EXPECT_EQ(open(root)->read_index([](const IndexFile& index) { return index; }), held);
}

TEST_F(LibraryIndexFile, OneLinkPerAppAndTarget) {
  auto library = open(root);
  auto link = [](const char* app, std::optional<std::string> target, std::uint64_t at) {
    return Link{app, "label", std::move(target), at};
  };
  // Traced by time, the list grows to 1, 2, 3, 4; then 5 takes out 1 and leaves 2, 3, 4, 5; 6
  // takes out 3 and leaves 2, 4, 5, 6; 7 is added at the end. A replaced link doesn't keep its old
  // place.
  add_link(*library, "image:x", link("quodex", "t1", 1));
  add_link(*library, "image:x", link("quodex", "t2", 2));       // another target: kept beside
  add_link(*library, "image:x", link("quodex", std::nullopt, 3));  // absent differs from present
  add_link(*library, "image:x", link("pallex", "t1", 4));       // another app
  add_link(*library, "image:x", link("quodex", "t1", 5));       // replaces 1, goes to the end
  add_link(*library, "image:x", link("quodex", std::nullopt, 6));  // two absent targets are equal
  add_link(*library, "image:x", link("quodex", "T1", 7));       // case counts
  auto ats = library->read_index([](const IndexFile& index) {
    std::vector<std::uint64_t> out;
    for (const Link& l : index.links.at("image:x")) out.push_back(l.at);
    return out;
  });
  EXPECT_EQ(ats, (std::vector<std::uint64_t>{2, 4, 5, 6, 7}));
}

TEST_F(LibraryIndexFile, ChangesStayListedWhenTheFolderCannotBeWritten) {
  // With a regular file at this path, library/index.json can't be created below it, so saving has
  // to fail.
  put("library", "a file where the folder should be");
  fs::path doc = put("docs/report.pdf", "%PDF-1.4");
  auto library = open(root);
  auto item = register_file(*library, "Report", doc.string(), "quodex", std::nullopt, nullptr);
  // Registering still succeeds: the item and its link live on in memory, where find_item sees
  // them.
  ASSERT_TRUE(item) << item.error();
  add_link(*library, item->id, Link{"pallex", "Used", std::nullopt, 1});

  auto found = find_item(*library, item->id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->links.size(), 1u);
  // The failed save must not remove or overwrite the file in its way.
  EXPECT_EQ(slurp(root / "library"), "a file where the folder should be");
}

}  // namespace
}  // namespace tessivar::library
