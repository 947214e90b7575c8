/*
 * Checks the scans that turn folders under the home root into items, one source at a time and
 * without the index or the cache. Most tests are tables: lay_out replaces the files of the case
 * before, a scan fills an Items list, and the result is compared field by field or expected to be
 * empty. Files get a fixed modification time, so a created_at equal to it shows that the record
 * gave no usable time. Scans promise no order, so tests that expect several items sort them by id
 * first.
 */
#include "library/scans.hpp"

#include "library_test_home.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::library {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::nullopt;

// It differs from the times written in the records, so the two origins of created_at cannot be
// confused. The odd 123 ms also shows that milliseconds survive.
constexpr std::uint64_t kFileTime = 1'650'000'000'123;  // set on every fixture file
constexpr std::uint64_t kLeapNoon = 1'709'210'096'000;  // 2024-02-29T12:34:56Z

using Files = std::vector<std::pair<std::string, std::string>>;

class LibraryScan : public LibraryHome {
 protected:
  // Writes the files of one case into a fresh home root.
  void lay_out(const Files& files) {
    // Only the source folders are cleared. Files a test puts elsewhere, such as the target of a
    // link, survive the call.
    std::error_code ec;
    for (const char* folder : {"images", "videos", "design-systems", "tinduro", "pallex"})
      fs::remove_all(root / folder, ec);
    // The time is set after the write, because writing would move it again. Folders are not
    // stamped, so an item that shows kFileTime took it from a file.
    for (const auto& [relative, bytes] : files) touch_ms(put(relative, bytes), kFileTime);
  }
  // For tables in which a case gives one item or none; null means nothing was listed. The pointer
  // leads into items, so the list must outlive it and stay unchanged.
  const LibraryItem* only(const Items& items) {
    EXPECT_LE(items.size(), 1u);
    return items.empty() ? nullptr : &items.front();
  }
};

// Taking json by value lets the case tables pass a braced field list directly.
std::string record_text(json fields) { return fields.dump(); }

// ---- images ----------------------------------------------------------------------

TEST_F(LibraryScan, ImageRecordsBesideTheirPictures) {
  struct Expect {
    std::string title;
    std::string source_app;
    std::uint64_t created_at;
    bool edit;
    bool imported;
  };
  struct Case {
    const char* name;
    Files files;
    // nullopt means that the scan must skip these files altogether.
    std::optional<Expect> item;
  };
  const std::string day = "images/2024-02-29/";
  // Builds the usual pair, a.json and a.png in one day folder. Cases about the layout itself spell
  // out their files instead.
  auto image = [&](json fields) {
    return Files{{day + "a.json", record_text(std::move(fields))}, {day + "a.png", kTinyPng}};
  };
  // The longest id that is accepted; one more byte and the record is skipped.
  const std::string id80(80, 'z');
  // The title is the message if that is a non-empty string, else the prompt if it is a string,
  // else "Image". The choice comes before trimming, so a message of three spaces wins over prompt
  // "p" and ends as "". A wrong type counts as absent: the numeric message, the numeric time and
  // imported "yes" are all ignored. A parentId marks an edit even when it is empty text, and so
  // does a non-empty refs list, while an empty list does not.
  const Case cases[] = {
      {"message and darovo", image({{"id", "i1"}, {"message", "A fox"}, {"prompt", "p"}, {"app", "darovo"}}),
       Expect{"A fox", "darovo", kFileTime, false, false}},
      {"empty message, empty prompt", image({{"id", "i1"}, {"message", ""}, {"prompt", ""}, {"app", "quodex"}}),
       Expect{"", "pallex", kFileTime, false, false}},
      {"white-space message wins", image({{"id", "i1"}, {"message", "   "}, {"prompt", "p"}}),
       Expect{"", "pallex", kFileTime, false, false}},
      {"neither", image({{"id", "i1"}, {"message", 5}}), Expect{"Image", "pallex", kFileTime, false, false}},
      {"long message", image({{"id", "i1"}, {"message", std::string(100, 'm')}}),
       Expect{std::string(90, 'm') + "\u2026", "pallex", kFileTime, false, false}},
      {"parent id", image({{"id", "i1"}, {"parentId", ""}, {"imported", "yes"}}),
       Expect{"Image", "pallex", kFileTime, true, false}},
      {"empty refs", image({{"id", "i1"}, {"refs", json::array()}, {"imported", true}}),
       Expect{"Image", "pallex", kFileTime, false, true}},
      {"refs", image({{"id", "i1"}, {"refs", {"image:x"}}, {"parentId", 3}}),
       Expect{"Image", "pallex", kFileTime, true, false}},
      {"time stamp", image({{"id", "i1"}, {"createdAt", "2024-02-29T12:34:56Z"}}),
       Expect{"Image", "pallex", kLeapNoon, false, false}},
      {"numeric time", image({{"id", "i1"}, {"createdAt", 5}}), Expect{"Image", "pallex", kFileTime, false, false}},
      {"id of 80 bytes", image({{"id", id80}}), Expect{"Image", "pallex", kFileTime, false, false}},
      {"id of 81 bytes", image({{"id", id80 + "z"}}), nullopt},
      {"id with a slash", image({{"id", "a/b"}}), nullopt},
      {"id with a space", image({{"id", "a b"}}), nullopt},
      {"empty id", image({{"id", ""}}), nullopt},
      {"numeric id", image({{"id", 7}}), nullopt},
      {"record not an object", image(json::array({"i1"})), nullopt},
      {"no picture", Files{{day + "a.json", record_text({{"id", "i1"}})}}, nullopt},
      {"picture alone", Files{{day + "a.png", kTinyPng}}, nullopt},
      {"outside a day folder", Files{{"images/a.json", record_text({{"id", "i1"}})}, {"images/a.png", kTinyPng}},
       nullopt},
      {"capital extension", Files{{day + "a.JSON", record_text({{"id", "i1"}})}, {day + "a.png", kTinyPng}}, nullopt},
      {"not JSON", Files{{day + "a.json", "{"}, {day + "a.png", kTinyPng}}, nullopt},
      {"picture is a folder", Files{{day + "a.json", record_text({{"id", "i1"}})}, {day + "a.png/x", ""}}, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out(c.files);
    Items items;
    scan_images(root, items);
    const LibraryItem* item = only(items);
    ASSERT_EQ(item != nullptr, c.item.has_value());
    if (!item) continue;
    EXPECT_EQ(item->title, c.item->title);
    EXPECT_EQ(item->source_app, c.item->source_app);
    EXPECT_EQ(item->created_at, c.item->created_at);
    // item is const, and reading a missing key of a const json object is undefined, so the scan
    // has to write both keys even when they are false.
    EXPECT_EQ(item->meta["edit"], c.item->edit);
    EXPECT_EQ(item->meta["imported"], c.item->imported);
  }
}

TEST_F(LibraryScan, ImageItemFieldsAndALinkedPicture) {
  // Lies outside the folders that lay_out clears, so it is still there when the link to it is
  // made.
  fs::path picture = put("elsewhere/real.png", kTinyPng);
  lay_out({{"images/d1/a.json", record_text({{"id", "i1"}, {"prompt", "cat"}, {"width", 512}, {"seed", 4}})}});
  // Comes after lay_out, which both clears images and creates the day folder the link goes into.
  fs::create_symlink(picture, root / "images/d1/a.png");
  Items items;
  scan_images(root, items);
  ASSERT_EQ(items.size(), 1u);
  const LibraryItem& item = items[0];
  fs::path png = root / "images/d1/a.png";
  EXPECT_EQ(item.id, "image:i1");
  EXPECT_EQ(item.kind, ItemKind::Image);
  // The item keeps the path of the link, while the size below is that of the picture it leads to.
  EXPECT_EQ(item.path, png.string());
  EXPECT_EQ(item.mime, "image/png");
  EXPECT_EQ(item.size, kTinyPng.size());
  EXPECT_TRUE(item.has_preview);
  EXPECT_EQ(item.preview, ItemPreview(FilePreview{"image/png", png.string()}));
  // A fixed set of keys: a field the record lacks appears as null, and one outside the set, such
  // as "seed", is dropped.
  EXPECT_EQ(item.meta, (json{{"prompt", "cat"},
                             {"width", 512},
                             {"height", nullptr},
                             {"model", nullptr},
                             {"parentId", nullptr},
                             {"edit", false},
                             {"imported", false}}));
  EXPECT_TRUE(item.links.empty());
}

// ---- videos ----------------------------------------------------------------------

TEST_F(LibraryScan, VideosTakeWebmFirstAndAnOptionalPoster) {
  struct Case {
    const char* name;
    Files media;  // beside videos/d/v.json
    std::optional<std::string> mime;
    std::string file;
    bool poster;
  };
  // webm wins over mp4, but only as a real file: in the fourth case v.webm is a folder, so v.mp4
  // is taken. A poster alone makes no item. The contents differ in length, one byte for webm and
  // two for mp4, so the size check also tells which file was measured.
  const Case cases[] = {
      {"both", {{"v.webm", "w"}, {"v.mp4", "mp"}, {"v.png", kTinyPng}}, "video/webm", "v.webm", true},
      {"mp4 and poster", {{"v.mp4", "mp"}, {"v.png", kTinyPng}}, "video/mp4", "v.mp4", true},
      {"no poster", {{"v.mp4", "mp"}}, "video/mp4", "v.mp4", false},
      {"webm is a folder", {{"v.webm/x", ""}, {"v.mp4", "mp"}}, "video/mp4", "v.mp4", false},
      {"no video", {{"v.png", kTinyPng}}, nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files{{"videos/d/v.json", record_text({{"id", "v1"}, {"fps", 24}})}};
    for (const auto& [name, bytes] : c.media) files.emplace_back("videos/d/" + name, bytes);
    lay_out(files);
    Items items;
    scan_videos(root, items);
    const LibraryItem* item = only(items);
    ASSERT_EQ(item != nullptr, c.mime.has_value());
    if (!item) continue;
    fs::path video = root / "videos/d" / c.file;
    EXPECT_EQ(item->id, "video:v1");
    EXPECT_EQ(item->title, "Video");
    EXPECT_EQ(item->mime, c.mime);
    EXPECT_EQ(item->path, video.string());
    EXPECT_EQ(item->size, fs::file_size(video));
    EXPECT_EQ(item->has_preview, c.poster);
    // A default ItemPreview is the empty alternative, which means no preview.
    EXPECT_EQ(item->preview,
              c.poster ? ItemPreview(FilePreview{"image/png", (root / "videos/d/v.png").string()}) : ItemPreview());
    // Compared as a whole, so an extra key fails the test just as a missing one does. Only fps was
    // in the record; the rest have to be null.
    EXPECT_EQ(item->meta, (json{{"prompt", nullptr},
                                {"width", nullptr},
                                {"height", nullptr},
                                {"model", nullptr},
                                {"frames", nullptr},
                                {"fps", 24},
                                {"audio", nullptr},
                                {"sourceImageId", nullptr}}));
  }
}

// ---- creation collections ------------------------------------------------------

TEST_F(LibraryScan, CreationRecordsAndTheirContent) {
  struct Case {
    const char* name;
    std::string collection;
    ItemKind kind;
    json fields;      // the record, beside its id
    Files media;      // beside pallex/<collection>/r.json
    // When no media file fits the kind, the record r.json itself becomes the content, and path,
    // type and size are then the record's.
    std::string content;  // the file the item names
    std::string mime;
    std::string title;
    bool preview;
  };
  // Which file an item names depends on its kind. A voice tries the mp3, then the picture, then
  // its record. A model without a glb goes straight to the record although a picture exists, and
  // that picture still serves as preview. A design does not take an mp4 as content. A blank or
  // non-text title gives way to a default for the kind, so "   " becomes "Design".
  const Case cases[] = {
      {"voice with mp3",
       "voices",
       ItemKind::Voice,
       {{"title", "Intro"}},
       {{"r.mp3", "id3"}, {"r.png", kTinyPng}},
       "r.mp3",
       "audio/mpeg",
       "Intro",
       true},
      {"voice, picture only",
       "voices",
       ItemKind::Voice,
       json::object(),
       {{"r.png", kTinyPng}},
       "r.png",
       "image/png",
       "Voice-over",
       true},
      {"voice, neither",
       "voices",
       ItemKind::Voice,
       json::object(),
       {},
       "r.json",
       "application/json",
       "Voice-over",
       false},
      {"model without glb",
       "models",
       ItemKind::Model,
       json::object(),
       {{"r.png", kTinyPng}},
       "r.json",
       "application/json",
       "3D model",
       true},
      {"model with glb",
       "models",
       ItemKind::Model,
       json::object(),
       {{"r.glb", "glTF"}},
       "r.glb",
       "model/gltf-binary",
       "3D model",
       false},
      {"motion untitled",
       "motion",
       ItemKind::Motion,
       json::object(),
       {{"r.mp4", "mp"}},
       "r.mp4",
       "video/mp4",
       "Motion video",
       false},
      {"design titled with spaces",
       "designs",
       ItemKind::Design,
       {{"title", "   "}},
       {{"r.png", kTinyPng}},
       "r.png",
       "image/png",
       "Design",
       true},
      {"design with a numeric title",
       "designs",
       ItemKind::Design,
       {{"title", 3}},
       {{"r.mp4", "mp"}},
       "r.json",
       "application/json",
       "Design",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json fields = c.fields;
    // Set for all cases, so the item id is always the name of the kind followed by ":r1".
    fields["id"] = "r1";
    std::string folder = "pallex/" + c.collection + "/";
    Files files{{folder + "r.json", record_text(fields)}};
    for (const auto& [name, bytes] : c.media) files.emplace_back(folder + name, bytes);
    lay_out(files);
    Items items;
    // Folder and kind are separate arguments because their names differ, as in "voices" and
    // "voice".
    scan_creations(root, items, c.collection, c.kind);
    const LibraryItem* item = only(items);
    ASSERT_NE(item, nullptr);
    fs::path content = root / folder / c.content;
    EXPECT_EQ(item->id, std::string(kind_name(c.kind)) + ":r1");
    EXPECT_EQ(item->kind, c.kind);
    EXPECT_EQ(item->path, content.string());
    EXPECT_EQ(item->mime, c.mime);
    EXPECT_EQ(item->size, fs::file_size(content));
    EXPECT_EQ(item->title, c.title);
    EXPECT_EQ(item->source_app, "pallex");
    EXPECT_EQ(item->created_at, kFileTime);  // the record file's
    EXPECT_EQ(item->has_preview, c.preview);
  }
}

// Five files, two items: c has a space in its id, d has a capital extension and e does not parse.
// A bad record is passed over without stopping the scan, and b stays listed although its text has
// the wrong type.
TEST_F(LibraryScan, CreationMetaAndSkippedRecords) {
  lay_out({
      {"pallex/voices/a.json",
       record_text(
           {{"id", "a"}, {"text", std::string(200, 't')}, {"peaks", {1, 2}}, {"createdAt", "2024-02-29 12:34:56.5"}})},
      {"pallex/voices/b.json", record_text({{"id", "b"}, {"text", 5}})},
      {"pallex/voices/c.json", record_text({{"id", "c d"}})},
      {"pallex/voices/d.JSON", record_text({{"id", "d"}})},
      {"pallex/voices/e.json", "not json"},
  });
  Items items;
  scan_creations(root, items, "voices", ItemKind::Voice);
  ASSERT_EQ(items.size(), 2u);
  std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  // The time stamp has a space for the "T", no zone and a fraction. It is read as UTC, and ".5"
  // adds 500 ms.
  EXPECT_EQ(items[0].created_at, kLeapNoon + 500);
  // The 200 characters of text are cut to 160 plus an ellipsis, while peaks is passed on unchanged
  // as an array.
  EXPECT_EQ(items[0].meta, (json{{"updatedAt", nullptr},
                                 {"placementId", nullptr},
                                 {"brandId", nullptr},
                                 {"width", nullptr},
                                 {"height", nullptr},
                                 {"duration", nullptr},
                                 {"aspect", nullptr},
                                 {"peaks", {1, 2}},
                                 {"voiceName", nullptr},
                                 {"text", std::string(160, 't') + "\u2026"}}));
  // A number is not text, so the key is kept with null instead of being converted.
  EXPECT_EQ(items[1].meta["text"], nullptr);
}

// ---- brand kits ------------------------------------------------------------------

TEST_F(LibraryScan, BrandPreviewLogoThenDataUrlThenFavicon) {
  // The cases that expect "hi" are those in which the logo was unusable and the favicon was
  // reached.
  const std::string favicon = "data:image/x-icon;base64,aGk=";
  struct Case {
    const char* name;
    json fields;
    ItemPreview preview;
  };
  // The logo is tried first and the favicon second. The logo's kind settles which field is read:
  // "svg" uses only svg and never looks at dataUrl, while another kind or none uses dataUrl. A
  // logo that gives nothing usable is no error; the next choice is tried, and if that fails too
  // the kit has no preview. A data URL without a type, "data:,x", is given the general binary
  // type.
  const Case cases[] = {
      {"svg logo over favicon",
       {{"logo", {{"kind", "svg"}, {"svg", "<svg>\u00e9</svg>"}}}, {"favicon", favicon}},
       InlinePreview{"<svg>\u00e9</svg>", "image/svg+xml"}},
      {"picture logo",
       {{"logo", {{"kind", "png"}, {"dataUrl", "data:image/png;base64,aGVsbG8="}}}},
       InlinePreview{"hello", "image/png"}},
      {"logo without kind", {{"logo", {{"dataUrl", "data:,x"}}}}, InlinePreview{"x", "application/octet-stream"}},
      {"bad data URL falls through",
       {{"logo", {{"kind", "png"}, {"dataUrl", "https://x"}}}, {"favicon", favicon}},
       InlinePreview{"hi", "image/x-icon"}},
      {"svg kind without svg falls through",
       {{"logo", {{"kind", "svg"}}}, {"favicon", favicon}},
       InlinePreview{"hi", "image/x-icon"}},
      {"svg kind ignores dataUrl", {{"logo", {{"kind", "svg"}, {"dataUrl", "data:,x"}}}}, std::monostate{}},
      {"logo not an object", {{"logo", "data:,x"}, {"favicon", "nope"}}, std::monostate{}},
      {"nothing", json::object(), std::monostate{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json fields = c.fields;
    fields["id"] = "acme";
    fields["name"] = "Acme";
    lay_out({{"design-systems/acme.json", record_text(fields)}});
    Items items;
    scan_brands(root, items);
    const LibraryItem* item = only(items);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->preview, c.preview);
    // The flag and the variant say the same thing twice, so they have to agree in every case.
    EXPECT_EQ(item->has_preview, !std::holds_alternative<std::monostate>(c.preview));
  }
}

// Only files directly in design-systems are kits. The asset lies one level down and c.json is a
// folder, so two of the four entries are listed.
TEST_F(LibraryScan, BrandFieldsAndWhatIsNotAKit) {
  lay_out({
      {"design-systems/a.json", record_text({{"id", "a"}, {"colors", {{"primary", "#112233"}}}, {"createdAt", 17}})},
      {"design-systems/b.json", record_text({{"id", "b"}, {"name", ""}, {"createdAt", "2024-02-29T12:34:56Z"}})},
      {"design-systems/a/asset.json", record_text({{"id", "asset"}})},  // the kit's own asset folder
      {"design-systems/c.json/inner", ""},                        // a folder with a record's name
  });
  Items items;
  scan_brands(root, items);
  ASSERT_EQ(items.size(), 2u);
  std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  const LibraryItem& a = items[0];
  EXPECT_EQ(a.id, "brand:a");
  EXPECT_EQ(a.title, "a");  // no name: the id
  // createdAt was the number 17, but a kit's time is read only from text, so the file's time is
  // used.
  EXPECT_EQ(a.created_at, kFileTime);
  EXPECT_EQ(a.mime, "application/json");
  EXPECT_EQ(a.path, (root / "design-systems/a.json").string());
  EXPECT_EQ(a.size, fs::file_size(root / "design-systems/a.json"));
  EXPECT_EQ(
      a.meta,
      (json{{"url", nullptr}, {"description", nullptr}, {"colors", {{"primary", "#112233"}}}, {"updatedAt", nullptr}}));
  // An empty name is still a name. Only a missing one is replaced by the id, as for kit a.
  EXPECT_EQ(items[1].title, "");
  EXPECT_EQ(items[1].created_at, kLeapNoon);
}

// ---- Tinduro apps --------------------------------------------------------------

TEST_F(LibraryScan, AppFoldersWithAManifest) {
  struct Case {
    const char* name;
    std::string folder;
    std::optional<std::string> manifest;  // nullopt: none
    bool icon;
    std::optional<std::uint64_t> created_at;  // nullopt: not listed
    std::string title;
  };
  // The manifest has to exist and parse, but even null will do, because id and fallback title come
  // from the folder name. createdAt counts only as a whole, non-negative number. 1700000000000.0
  // is parsed as floating point and is refused like the text and the negative value, which leaves
  // the file time. Folder names with a dot or a space are skipped even though their manifest is
  // valid.
  const Case cases[] = {
      {"manifest null", "notes", "null", false, kFileTime, "notes"},
      {"named", "notes", R"({"name":"My Notes","createdAt":1700000000000})", true, 1'700'000'000'000, "My Notes"},
      {"time stamp text", "notes", R"({"createdAt":"2024-02-29T12:34:56Z"})", false, kFileTime, "notes"},
      {"fraction", "notes", R"({"createdAt":1700000000000.0})", false, kFileTime, "notes"},
      {"negative", "notes", R"({"createdAt":-5})", false, kFileTime, "notes"},
      {"no manifest", "notes", nullopt, true, nullopt, ""},
      {"manifest not JSON", "notes", "{", false, nullopt, ""},
      {"dot in the name", "my.app", "{}", false, nullopt, ""},
      {"space in the name", "my app", "{}", false, nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = "tinduro/apps/" + c.folder;
    // Written in all cases, so an app that is not listed is missing because of its manifest or its
    // name, not because the folder is empty.
    Files files{{folder + "/app/index.html", "<html>"}};
    if (c.manifest) files.emplace_back(folder + "/tessivar.app.json", *c.manifest);
    if (c.icon) files.emplace_back(folder + "/app/icon.svg", "<svg/>");
    lay_out(files);
    Items items;
    scan_apps(root, items);
    const LibraryItem* item = only(items);
    ASSERT_EQ(item != nullptr, c.created_at.has_value());
    if (!item) continue;
    EXPECT_EQ(item->id, "app:" + c.folder);
    EXPECT_EQ(item->kind, ItemKind::App);
    EXPECT_EQ(item->title, c.title);
    EXPECT_EQ(item->source_app, "tinduro");
    EXPECT_EQ(item->created_at, *c.created_at);
    // The item is the app's folder, not a file in it, so it has no type and its size is 0.
    EXPECT_EQ(item->path, (root / folder).string());
    EXPECT_EQ(item->mime, nullopt);
    EXPECT_EQ(item->size, 0u);
    EXPECT_EQ(item->has_preview, c.icon);
    EXPECT_EQ(item->preview, c.icon
                                 ? ItemPreview(FilePreview{"image/svg+xml", (root / folder / "app/icon.svg").string()})
                                 : ItemPreview());
    EXPECT_EQ(item->meta, (json{{"description", nullptr}, {"prompt", nullptr}, {"version", nullptr}}));
  }
}

// A FIFO is no regular file, and one named like a record is opened without
// waiting for a writer: the scan neither lists nor hangs on either.
TEST_F(LibraryScan, FifosAreNeitherListedNorWaitedOn) {
  // Each half is complete except for one file: the image record lacks its picture and the design
  // picture lacks its record. The FIFOs made next take those two places.
  lay_out({{"images/d/a.json", record_text({{"id", "i1"}})}, {"pallex/designs/r.png", kTinyPng}});
  ASSERT_EQ(::mkfifo((root / "images/d/a.png").c_str(), 0600), 0);
  // An ordinary open for reading would block here until some process opened the other end for
  // writing. A scan that did so would show up as a test that never ends.
  ASSERT_EQ(::mkfifo((root / "pallex/designs/r.json").c_str(), 0600), 0);
  Items items;
  scan_images(root, items);
  scan_creations(root, items, "designs", ItemKind::Design);
  EXPECT_TRUE(items.empty());
}

// ---- folder helpers ------------------------------------------------------------

TEST_F(LibraryScan, SubfoldersFollowLinksAndSkipFiles) {
  // A folder that does not exist gives an empty list, not an error, so a home without one of the
  // sources can still be scanned.
  EXPECT_TRUE(list_subfolders(root / "missing").empty());
  lay_out({{"images/day1/x", ""}, {"images/file.json", "{}"}, {"other/day2/y", ""}});
  // day2 lies outside images and is reachable only through this link. The result names the link's
  // path, not its target, so what is found there stays below images.
  fs::create_directory_symlink(root / "other/day2", root / "images/linked");
  // Following this link ends at a regular file, so it is left out just like file.json itself.
  fs::create_symlink(root / "images/file.json", root / "images/file-link");
  auto found = list_subfolders(root / "images");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{(root / "images/day1").string(), (root / "images/linked").string()}));
}

}  // namespace
}  // namespace tessivar::library
