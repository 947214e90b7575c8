/*
 * Checks the operations on single items: registering a file, resolving an item to its file or
 * preview, searching, and deleting. The tests run against one library opened over the home root
 * and compare its answers with the index in memory, the index file on disk and the files
 * themselves. Many files are written or removed directly, behind the library, so a test either
 * calls invalidate_cache to make the next listing see them or leaves the old listing in place on
 * purpose. The last test depends on that older listing: it lets delete_item find an item whose
 * files have already gone.
 */
#include "library/operations.hpp"

#include "paths/paths.hpp"
#include "platform/credential_store.hpp"

#include "library_test_home.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::library {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::slurp;

class LibraryOps : public LibraryHome {
 protected:
  std::shared_ptr<Library> library = open(root);

  // Cuts the five characters of "file:", so "file:e1" gives "e1", the id as the index stores it.
  // It fits registered files only; other kinds have prefixes of other lengths.
  std::string registered_id(const LibraryItem& item) { return item.id.substr(5); }
  // Counts index entries rather than listed items, so an entry whose file is missing still counts.
  std::size_t registrations() {
    return library->read_index([](const IndexFile& index) { return index.registered.size(); });
  }
  // Links are keyed by the full item id with its kind, such as "brand:acme", not by the bare id.
  bool linked(const std::string& id) {
    return library->read_index([&](const IndexFile& index) { return index.links.contains(id); });
  }
};

TEST_F(LibraryOps, RegisterRefusalsAndTitles) {
  fs::path doc = put("docs/report.pdf", "%PDF");
  struct Refusal {
    std::string path;
    const char* error;
  };
  // The first path does exist below root, but a relative path is not resolved against the home and
  // gets the same answer as a missing file.
  const Refusal refusals[] = {
      {"docs/report.pdf", "The file does not exist."},  // relative
      {"", "The file does not exist."},
      {(root / "docs/missing.pdf").string(), "The file does not exist."},
  };
  for (const Refusal& r : refusals) {
    auto refused = register_file(*library, "T", r.path, "quodex", std::nullopt, nullptr);
    ASSERT_FALSE(refused) << r.path;
    EXPECT_EQ(refused.error(), r.error);
  }
  EXPECT_EQ(registrations(), 0u);

  struct Titled {
    std::string title;
    std::string path;
    std::string expected;
  };
  // A title is trimmed first, and a blank one is replaced by the last part of the path. "/" has no
  // such part, so it becomes "File". The last title is 122 characters long; a cut after 120 would
  // leave a space at the end, and the expected text has none before the ellipsis.
  const Titled titles[] = {
      {"  Quarterly  ", doc.string(), "Quarterly"},
      {" \t ", doc.string(), "report.pdf"},
      {"", (root / "docs").string() + "/", "docs"},  // a folder is accepted
      {"", "/", "File"},
      {std::string(119, 'x') + " yz", doc.string(), std::string(119, 'x') + "\u2026"},
  };
  // Three of the rows register the same document, so they replace one another's entry. Only the
  // title of the returned item matters here.
  for (const Titled& t : titles) {
    auto item = register_file(*library, t.title, t.path, "quodex", std::nullopt, nullptr);
    ASSERT_TRUE(item) << t.path << ": " << item.error();
    EXPECT_EQ(item->title, t.expected);
  }
}

// The path identifies a registration, not the id. Registering it again gives a new id and drops
// the old entry, so an id kept from the first call no longer finds anything.
TEST_F(LibraryOps, RegisteringAPathAgainReplacesItsEntry) {
  fs::path doc = put("docs/a.png", kTinyPng);
  auto first = register_file(*library, "First", doc.string(), "quodex", std::nullopt, json{{"k", 1}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, ItemKind::File);
  EXPECT_EQ(first->source_app, "quodex");
  EXPECT_EQ(first->meta, (json{{"k", 1}}));
  EXPECT_EQ(first->preview, ItemPreview(FilePreview{"image/png", doc.string()}));
  EXPECT_EQ(registered_id(*first).size(), 32u);

  auto second = register_file(*library, "Second", doc.string(), "pallex", std::nullopt, nullptr);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  EXPECT_FALSE(find_item(*library, first->id));
  EXPECT_EQ(registrations(), 1u);
  // The file on disk holds what the listing shows.
  json saved = json::parse(slurp(index_path(root)));
  // The index file holds the bare id, without the "file:" prefix that item ids carry.
  EXPECT_EQ(saved["registered"][0]["id"], registered_id(*second));
  EXPECT_EQ(saved["registered"][0]["title"], "Second");
}

// The rule is held twice: when a path is registered, and again when an item is resolved or read.
// The second check matters for entries that reached the index by another way than register_file.
TEST_F(LibraryOps, NoItemLeadsIntoTheEngineSecrets) {
  fs::path client = put("engine/clients/hub.json", R"({"app":"hub","secret":"s3cret"})");
  // The platform layer decides where this file lives, so it is written by its own full path
  // instead of one relative to root.
  fs::path credentials = platform::credential_file();
  testing::put(credentials, "{}");
  fs::create_directories(root / "docs");
  // The name looks like a picture and lies in an ordinary folder, so a check on the path text
  // alone would accept it. What counts is where the link leads.
  fs::create_symlink(client, root / "docs/innocent.png");
  fs::create_symlink(credentials.parent_path(), root / "docs/vault");
  for (const fs::path& path : {client, root / "docs/innocent.png", root / "docs/vault", credentials}) {
    auto refused = register_file(*library, "", path.string(), "quodex", std::nullopt, nullptr);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), "The file could not be added.");
  }
  EXPECT_EQ(registrations(), 0u);

  // Entries written before (by hand, or by an older engine) lead nowhere either.
  fs::path cover = put("docs/cover.png", kTinyPng);
  // Writing through change_index goes around the checks of register_file and leaves the entries as
  // an older index could hold them.
  library->change_index([&](IndexFile& index) {
    index.registered.push_back(
        Registered{"e1", "A", (root / "docs/innocent.png").string(), "quodex", 2, std::nullopt, nullptr});
    // The file of e2 is an ordinary picture; only its preview path leads to the client record. The
    // item's file and its preview therefore have to be judged separately.
    index.registered.push_back(Registered{"e2", "B", cover.string(), "quodex", 1, client.string(), nullptr});
    return true;
  });
  invalidate_cache(*library);
  // The entry is still listed. It is resolving or reading it that gives nothing.
  ASSERT_TRUE(find_item(*library, "file:e1"));
  EXPECT_FALSE(item_file(*library, "file:e1"));
  EXPECT_FALSE(read_item_file(*library, "file:e1"));
  EXPECT_FALSE(read_item_file(*library, "file:e2"));
  EXPECT_TRUE(item_file(*library, "file:e2"));
}

// item_file answers with the path and type of the item's own file, while read_item_file returns
// the bytes of its preview. An item can have one without the other: the kit's logo comes from
// inside its record, and the blob has a file but no preview.
TEST_F(LibraryOps, FilesAndPreviewsOfItems) {
  put("images/d/caf\xe9.json", json{{"id", "i1"}}.dump());
  fs::path png = put("images/d/caf\xe9.png", kTinyPng);
  put("design-systems/acme.json", json{{"id", "acme"}, {"logo", {{"kind", "svg"}, {"svg", "<svg/>"}}}}.dump());
  put("tinduro/apps/notes/tessivar.app.json", "{}");
  fs::path blob = put("docs/blob.bin", "bytes");
  auto registered = register_file(*library, "Blob", blob.string(), "quodex", std::nullopt, nullptr);
  ASSERT_TRUE(registered);

  auto image = item_file(*library, "image:i1");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->path, png);  // reached through its own bytes
  EXPECT_EQ(image->mime, "image/png");
  auto preview = read_item_file(*library, "image:i1");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->bytes, kTinyPng);
  EXPECT_EQ(preview->mime, "image/png");

  auto logo = read_item_file(*library, "brand:acme");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->bytes, "<svg/>");
  EXPECT_EQ(logo->mime, "image/svg+xml");

  EXPECT_FALSE(item_file(*library, "app:notes"));  // a folder
  EXPECT_FALSE(read_item_file(*library, "app:notes"));
  // A registered file of unknown type has no preview, yet item_file still resolves it and falls
  // back to the general binary type.
  EXPECT_FALSE(read_item_file(*library, registered->id));
  EXPECT_EQ(item_file(*library, registered->id)->mime, "application/octet-stream");
  EXPECT_FALSE(item_file(*library, "image:nope"));

  // Removed behind the cached listing: nothing to read.
  fs::remove(png);
  // The cache was not dropped, so the listing may still name the picture. The answer has to depend
  // on the disk.
  EXPECT_FALSE(item_file(*library, "image:i1"));
  EXPECT_FALSE(read_item_file(*library, "image:i1"));
}

TEST_F(LibraryOps, SearchByKindAppAndText) {
  // The message becomes the title. No app is given, so these pictures count as made by "pallex",
  // which the app filter below depends on.
  auto creation = [&](const std::string& id, const std::string& title, const std::string& prompt) {
    put("images/d/" + id + ".json", json{{"id", id}, {"message", title}, {"prompt", prompt}}.dump());
    put("images/d/" + id + ".png", kTinyPng);
  };
  creation("a", "Cat", "");
  creation("b", "concatenate", "");
  creation("c", "Night", "A black cat");
  creation("d", "Dog", "catalogue");  // meta "prompt" is searched too
  // Capital accented letters, to be found by the lower-case query: ignoring case has to work
  // beyond ASCII.
  creation("e", "\u00c9T\u00c9", "");
  fs::path doc = put("docs/cat.pdf", "%PDF");
  auto notes = register_file(*library, "Cat notes", doc.string(), "quodex", std::nullopt, nullptr);
  ASSERT_TRUE(notes);

  auto ids = [&](std::optional<ItemKind> kind, std::optional<std::string> app, std::optional<std::string> text) {
    std::vector<std::string> out;
    for (const LibraryItem& item : search_items(*library, kind, app, text)) out.push_back(item.id);
    // The pictures carry no createdAt and take their file times, which lie close together. Sorting
    // by id makes the comparison independent of them.
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  // The query is trimmed and its case ignored, and it matches inside words, so "  CAT " also finds
  // "concatenate".
  EXPECT_EQ(ids(std::nullopt, std::nullopt, "  CAT "), (V{notes->id, "image:a", "image:b", "image:c", "image:d"}));
  EXPECT_EQ(ids(ItemKind::Image, std::nullopt, "cat"), (V{"image:a", "image:b", "image:c", "image:d"}));
  EXPECT_EQ(ids(std::nullopt, "quodex", "cat").size(), 1u);
  EXPECT_EQ(ids(std::nullopt, "Quodex", std::nullopt).size(), 0u);  // app ids compare exactly
  EXPECT_EQ(ids(std::nullopt, std::nullopt, "\u00e9t\u00e9"), (V{"image:e"}));
  // The five pictures and the registered document, as if no text had been given.
  EXPECT_EQ(ids(std::nullopt, std::nullopt, "   ").size(), 6u);  // blank: no text filter
  EXPECT_EQ(ids(ItemKind::Video, std::nullopt, std::nullopt).size(), 0u);
}

// Each case lays out an item's files next to others with similar names, deletes the item, and
// checks both what went and what stayed. A neighbour such as r2.mp3 beside r.mp3 shows that names
// are not matched by their beginning alone.
TEST_F(LibraryOps, DeleteRemovesWhatBelongsToEachKind) {
  fs::path outside = put("outside/keep.txt", "keep");
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::string> files;  // laid out before
    // Where an item has a folder of its own, that folder must come last: the link planted below
    // goes into the last entry if it is a directory.
    std::vector<std::string> gone;   // removed by the delete
  };
  const Case cases[] = {
      {"image",
       "image:i1",
       {"images/d/a.json", "images/d/a.png", "images/d/a.mp4", "images/d/other.txt"},
       {"images/d/a.json", "images/d/a.png"}},
      {"video",
       "video:v1",
       {"videos/d/v.json", "videos/d/v.mp4", "videos/d/v.png", "videos/d/v.webm.txt"},
       {"videos/d/v.json", "videos/d/v.mp4", "videos/d/v.png"}},
      {"brand",
       "brand:acme",
       {"design-systems/acme.json", "design-systems/acme/logo.png", "design-systems/acme/deep/x.svg",
        "design-systems/acme.txt"},
       {"design-systems/acme.json", "design-systems/acme"}},
      {"app",
       "app:notes",
       {"tinduro/apps/notes/tessivar.app.json", "tinduro/apps/notes/app/index.html", "tinduro/data/notes.json",
        "tinduro/data/notes.chat.json", "tinduro/data/other.json"},
       {"tinduro/data/notes.json", "tinduro/data/notes.chat.json", "tinduro/apps/notes"}},
      {"voice",
       "voice:r1",
       {"pallex/voices/r.json", "pallex/voices/r.mp3", "pallex/voices/r.png", "pallex/voices/r.voice",
        "pallex/voices/r.music", "pallex/voices/r/take1.wav", "pallex/voices/r2.mp3"},
       {"pallex/voices/r.json", "pallex/voices/r.mp3", "pallex/voices/r.png", "pallex/voices/r.voice",
        "pallex/voices/r.music", "pallex/voices/r"}},
      {"model as its record",
       "model:r1",
       {"pallex/models/r.json", "pallex/models/r.png", "pallex/models/r/1.glb", "pallex/models/r.txt"},
       {"pallex/models/r.json", "pallex/models/r.png", "pallex/models/r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {"images", "videos", "design-systems", "tinduro", "pallex"})
      fs::remove_all(root / folder);
    for (const std::string& file : c.files) {
      std::string body = "x";
      // Records get the id the case expects: "image:i1" puts "i1" into a.json. Files under
      // tinduro/data are an app's data, not records, so plain text will do.
      if (file.ends_with(".json") && !file.starts_with("tinduro/data")) {
        std::string key = c.id.substr(c.id.find(':') + 1);
        body = json{{"id", key}}.dump();
      }
      put(file, body);
    }
    // A link inside the item's files that points outside: only the link goes.
    fs::path owned = root / fs::path(c.gone.back());
    if (fs::is_directory(owned)) fs::create_symlink(outside, owned / "escape");
    // The files were laid out behind the library; a listing kept from the case before would not
    // contain this item.
    invalidate_cache(*library);
    add_link(*library, c.id, Link{"quodex", "Sent", std::nullopt, 1});

    ASSERT_TRUE(delete_item(*library, c.id)) << c.id;
    for (const std::string& file : c.files) {
      // A file should be gone if it is named itself or lies below a named folder. The added slash
      // keeps "design-systems/acme" from also covering "design-systems/acme.txt".
      bool removed = std::any_of(c.gone.begin(), c.gone.end(),
                                 [&](const std::string& g) { return file == g || file.starts_with(g + "/"); });
      EXPECT_EQ(fs::exists(root / file), !removed) << file;
    }
    // symlink_status looks at the entry itself. Plain exists follows links, so a dangling link
    // left behind would pass as gone.
    for (const std::string& g : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(root / g))) << g;
    EXPECT_EQ(slurp(outside), "keep");
    EXPECT_FALSE(linked(c.id));
    EXPECT_FALSE(find_item(*library, c.id));

    // The test drops no cache in between, so the delete itself must have made the old listing
    // unusable.
    auto again = delete_item(*library, c.id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "This item is not in the library.");
  }
}

TEST_F(LibraryOps, DeletingARegisteredFileKeepsTheFile) {
  fs::path doc = put("docs/a.pdf", "%PDF");
  auto item = register_file(*library, "A", doc.string(), "quodex", std::nullopt, nullptr);
  ASSERT_TRUE(item);
  add_link(*library, item->id, Link{"pallex", "Used", "x", 1});
  ASSERT_TRUE(delete_item(*library, item->id));
  EXPECT_EQ(slurp(doc), "%PDF");
  EXPECT_EQ(registrations(), 0u);
  EXPECT_FALSE(linked(item->id));
  // Emptied lists are saved as an empty array and an empty object, not as null or missing keys.
  EXPECT_EQ(json::parse(slurp(index_path(root))), (json{{"registered", json::array()}, {"links", json::object()}}));
}

// For an image the picture's removal decides the result, and for a brand kit the record's does.
// The other files may already be missing.
TEST_F(LibraryOps, TheDecisiveRemovalDecides) {
  put("images/d/a.json", json{{"id", "i1"}}.dump());
  fs::path png = put("images/d/a.png", kTinyPng);
  put("design-systems/acme.json", json{{"id", "acme"}}.dump());
  // Fills the cache. Without it, delete_item would scan the disk after the record is gone and not
  // find the item at all.
  ASSERT_EQ(list_items(*library).size(), 2u);  // the cached listing still holds both

  // The details file gone first: the picture's removal still succeeds.
  fs::remove(root / "images/d/a.json");
  EXPECT_TRUE(delete_item(*library, "image:i1"));
  EXPECT_FALSE(fs::exists(png));

  ASSERT_EQ(list_items(*library).size(), 1u);
  add_link(*library, "brand:acme", Link{"quodex", "Sent", std::nullopt, 1});
  // Fills the cache again now that the link has been added, so the kit can still be found once its
  // record is removed.
  list_items(*library);
  fs::remove(root / "design-systems/acme.json");
  auto failed = delete_item(*library, "brand:acme");
  ASSERT_FALSE(failed);
  // The system's own message is passed on, with error number 2, ENOENT. The "not in the library"
  // answer would mean that the item had not been found.
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(linked("brand:acme"));  // a failed delete keeps the links
}

}  // namespace
}  // namespace tessivar::library
