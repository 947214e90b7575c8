/*
 * Checks the merged listing that list_items returns: which sources feed it, how items are ordered,
 * how links and previews attach, and how long a result is reused. The listing tests write records,
 * media and library/index.json under root first and open the library afterwards, so the first call
 * scans what is already there. The cache tests open the library first and steer it through a clock
 * they move by hand. A change made straight on disk shows up only once the cached list has aged
 * out or invalidate_cache has dropped it.
 */
#include "library/listing.hpp"
#include "library/operations.hpp"

#include "library_test_home.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::library {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The same instant as a number and as text, so records written in either form tie on time. The
// order test relies on that tie.
constexpr std::uint64_t kNow = 1'709'210'096'000;  // 2024-02-29T12:34:56Z
constexpr const char* kStamp = "2024-02-29T12:34:56Z";

std::vector<std::string> ids_of(const Items& items) {
  std::vector<std::string> out;
  for (const LibraryItem& item : items) out.push_back(item.id);
  return out;
}

class LibraryListing : public LibraryHome {
 protected:
  // Writes a record and its media side by side under one stem: images/d1/a.json with "png" also
  // gives images/d1/a.png. The scans pair the two by that shared stem.
  void media(const std::string& record_file, json fields, const std::string& media_ext, const std::string& bytes) {
    fs::path r = put(record_file, fields.dump());
    put(fs::path(record_file).replace_extension(media_ext).string(), bytes);
    (void)r;
  }
  // Writes the index file directly instead of calling register_file, so a test can hold entries
  // that registering would refuse, such as a path that does not exist.
  void registered(const json& entries, const json& links) {
    put("library/index.json", json{{"registered", entries}, {"links", links}}.dump());
  }
  // The id is stored bare; the listing puts "file:" before it, so entry "doc" is listed as
  // "file:doc".
  static json entry(const std::string& id, const fs::path& path, std::uint64_t at) {
    return json{{"id", id}, {"title", "T " + id}, {"path", path.string()}, {"sourceApp", "quodex"}, {"createdAt", at}};
  }
};

TEST_F(LibraryListing, EmptyHome) { EXPECT_TRUE(list_items(*open(root)).empty()); }

// Nine items share kNow and must keep the order of their sources. The rest follow by age: the
// second "same" is 1 s older, shot 3 s, dir 4 s, latin 6 s, and old sits at 0, which makes
// fourteen.
TEST_F(LibraryListing, EverySourceInOrderNewestFirst) {
  media("images/d1/a.json", {{"id", "same"}, {"createdAt", kStamp}}, "png", kTinyPng);
  media("images/d2/b.json", {{"id", "same"}, {"createdAt", "2024-02-29T12:34:55Z"}}, "png", kTinyPng);
  // Only the file name carries the lone byte e9, which is not valid UTF-8. The record's own text
  // has to stay valid, because dump() throws on a bad string.
  media("images/d3/caf\xe9.json", {{"id", "latin"}, {"createdAt", "2024-02-29T12:34:50Z"}}, "png", kTinyPng);
  media("videos/d1/v.json", {{"id", "v1"}, {"createdAt", kStamp}}, "mp4", "mp4");
  put("design-systems/acme.json", json{{"id", "acme"}, {"createdAt", kStamp}}.dump());
  // Without createdAt the record file's modification time is used, so setting that to 0 puts this
  // kit at the very end.
  touch_ms(put("design-systems/old.json", json{{"id", "old"}}.dump()), 0);  // no readable time
  // The manifest names no id, since an app's id comes from its folder. Its time is a number, where
  // the other records here use text.
  put("tinduro/apps/notes/tessivar.app.json", json{{"createdAt", kNow}}.dump());
  for (const char* collection : {"designs", "motion", "voices", "models"}) {
    put(std::string("pallex/") + collection + "/r.json", json{{"id", "r1"}, {"createdAt", kStamp}}.dump());
  }
  fs::path doc = put("docs/report.pdf", "%PDF");
  fs::path shot = put("docs/shot.png", kTinyPng);
  fs::path folder = root / "docs" / "project.d";
  fs::create_directories(folder);
  // "gone" ties with the newest items but its file is missing, so it must not be listed. The link
  // for "ghost:x" belongs to no item and must not create one.
  registered(json::array({entry("doc", doc, kNow), entry("gone", root / "docs/missing.pdf", kNow),
                          entry("shot", shot, kNow - 3000), entry("dir", folder, kNow - 4000)}),
             json{{"image:same", {{{"app", "pallex"}, {"label", "Used"}, {"at", 1}}}},
                  {"video:v1", {{{"app", "quodex"}, {"label", "Sent"}, {"target", "t"}, {"at", 2}}}},
                  {"ghost:x", {{{"app", "quodex"}, {"label", "Lost"}, {"at", 3}}}}});

  Items items = list_items(*open(root));
  EXPECT_EQ(ids_of(items), (std::vector<std::string>{
                               "image:same", "video:v1", "brand:acme", "app:notes", "design:r1", "motion:r1",
                               "voice:r1", "model:r1", "file:doc",  // equal times keep the source order
                               "image:same",                        // a second record with the same id
                               "file:shot", "file:dir", "image:latin",
                               "brand:old",  // createdAt 0 last
                           }));
  ASSERT_EQ(items.size(), 14u);
  // Links are found by item id, so both records called "same" show the same link.
  EXPECT_EQ(items[0].links, items[9].links);
  ASSERT_EQ(items[0].links.size(), 1u);
  EXPECT_EQ(items[1].links, (std::vector<Link>{Link{"quodex", "Sent", "t", 2}}));
  for (const LibraryItem& item : items) {
    if (item.id != "image:same" && item.id != "video:v1") EXPECT_TRUE(item.links.empty()) << item.id;
  }

  const LibraryItem& pdf = items[8];
  EXPECT_EQ(pdf.title, "T doc");
  EXPECT_EQ(pdf.source_app, "quodex");
  EXPECT_EQ(pdf.mime, "application/pdf");
  EXPECT_EQ(pdf.size, 4u);
  EXPECT_FALSE(pdf.has_preview);
  EXPECT_EQ(items[10].preview, ItemPreview(FilePreview{"image/png", shot.string()}));  // a picture previews itself
  EXPECT_EQ(items[11].mime, std::nullopt);
  EXPECT_FALSE(items[11].has_preview);
  // A name that is not UTF-8 shows U+FFFD, and the file is still reached.
  EXPECT_EQ(items[12].path, (root / "images/d3/caf\uFFFD.png").string());
  EXPECT_EQ(items[12].disk_path, (root / "images/d3/caf\xe9.png").string());
  EXPECT_EQ(items[0].created_at, kNow);
  EXPECT_EQ(items[13].created_at, 0u);
}

// The times 3, 2 and 1 fix the order a, b, c. Entries a and c share one document, so moving that
// single file hides both of them.
TEST_F(LibraryListing, RegisteredPreviewsAndAFileThatComesBack) {
  fs::path doc = put("docs/a.pdf", "%PDF");
  fs::path cover = put("docs/cover.webp", "webp");
  fs::path odd = put("docs/cover.bin", "bin");
  json first = entry("a", doc, 3);
  first["previewPath"] = cover.string();
  first["meta"] = {{"pages", 2}};
  // The same file serves as item and as named preview. Its type is unknown, and a preview named
  // outright then falls back to PNG.
  json second = entry("b", odd, 2);
  second["previewPath"] = odd.string();
  json third = entry("c", doc, 1);
  third["previewPath"] = (root / "docs/missing.png").string();
  registered(json::array({first, second, third}), json::object());
  auto library = open(root);

  Items items = list_items(*library);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].preview, ItemPreview(FilePreview{"image/webp", cover.string()}));
  EXPECT_EQ(items[0].meta, (json{{"pages", 2}}));
  EXPECT_EQ(items[1].preview, ItemPreview(FilePreview{"image/png", odd.string()}));  // unknown type: PNG
  EXPECT_FALSE(items[2].has_preview);  // the preview file is missing

  fs::rename(doc, root / "docs/away.pdf");
  // The listing above is still fresh enough to be reused, so the move would go unseen without this
  // call.
  invalidate_cache(*library);
  EXPECT_EQ(ids_of(list_items(*library)), (std::vector<std::string>{"file:b"}));
  // A missing file hides its entries from the listing but leaves them in the index, which is why
  // they can return below.
  EXPECT_EQ(library->read_index([](const IndexFile& index) { return index.registered.size(); }), 3u);
  fs::rename(root / "docs/away.pdf", doc);
  invalidate_cache(*library);
  EXPECT_EQ(ids_of(list_items(*library)), (std::vector<std::string>{"file:a", "file:b", "file:c"}));
}

class LibraryCache : public LibraryHome {
 protected:
  // Starts an hour in, which leaves room to turn the clock back. It is declared before library
  // because members are initialized in that order and the clock lambda reads it.
  Library::Clock::time_point now = Library::Clock::time_point(std::chrono::hours(1));
  std::shared_ptr<Library> library = open(root, [this] { return now; });
  void add_image(const std::string& name) {
    put("images/d/" + name + ".json", json{{"id", name}}.dump());
    put("images/d/" + name + ".png", kTinyPng);
  }
  std::size_t listed() { return list_items(*library).size(); }
};

// Counted from the first scan, the clock stands at +2999 ms, then -7001 ms, then +3000 ms. Only
// the last reading is old enough to cause a new scan.
TEST_F(LibraryCache, ReusedForThreeSecondsAndDroppedOnChange) {
  EXPECT_EQ(listed(), 0u);
  add_image("a");
  now += std::chrono::milliseconds(2999);
  EXPECT_EQ(listed(), 0u);  // a file added outside the engine waits for the cache
  now -= std::chrono::seconds(10);
  EXPECT_EQ(listed(), 0u);  // a clock that went back counts as no time
  now += std::chrono::milliseconds(10001);
  EXPECT_EQ(listed(), 1u);  // 3 s after the scan

  add_image("b");
  EXPECT_EQ(listed(), 1u);
  invalidate_cache(*library);
  EXPECT_EQ(listed(), 2u);

  // Each caller has its own copy.
  Items mine = list_items(*library);
  mine.clear();
  EXPECT_EQ(listed(), 2u);
}

// The hook runs after the scan and before its result is stored. If the outdated empty list were
// stored anyway, find_item would read it and miss e1.
TEST_F(LibraryCache, AScanThatBeganBeforeAChangeIsNotKept) {
  fs::path doc = put("docs/a.pdf", "%PDF");
  bool once = true;
  // A registration lands between the scan and its storing.
  library->set_before_store_for_tests([&] {
    // find_item scans and stores again, which calls the hook a second time. The flag lets only the
    // first call register e1 and drop the cache.
    if (!std::exchange(once, false)) return;
    library->change_index([&](IndexFile& index) {
      index.registered.push_back(Registered{"e1", "A", doc.string(), "quodex", 5, std::nullopt, nullptr});
      return true;
    });
    invalidate_cache(*library);
  });
  EXPECT_TRUE(list_items(*library).empty());  // the older list still goes to its own caller
  EXPECT_TRUE(find_item(*library, "file:e1").has_value());
}

}  // namespace
}  // namespace tessivar::library
