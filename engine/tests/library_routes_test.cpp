/*
 * Drives the library's HTTP routes through a real test engine and checks replies, many of them
 * byte for byte. A test writes files under the home root or replaces the index, sends a request as
 * an app client, then compares the JSON with the disk, the index file, the backup record or the
 * events raised. Backup state is set straight in the engine's record, so its rules can be tried
 * without an upload. The library caches what it scans, so a test that changes files or the index
 * must invalidate that cache before it asks again.
 */
#include "api/app_state.hpp"
#include "doubles/identity_double.hpp"
#include "handoffs/media.hpp"
#include "library/store.hpp"
#include "library_sync/state.hpp"
#include "llm_events.hpp"
#include "paths/paths.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::handoffs {
namespace {

namespace fs = std::filesystem;
using doubles::BackendAnswer;
using nlohmann::json;
using testing::events_of;
using testing::HttpReply;
using testing::RequestSpec;
using testing::ScopedEnv;
using testing::TestEngine;
using testing::TestEngineOptions;

// The identity double and the engine's auth config must both be given this same client id, so it
// is kept in one place.
constexpr const char* kRoutesClient = "test-client";

// Each test gets its own engine and doubles. Requests go out as the app client, and the hub client
// is used only to sign in.
class LibraryRoutesTest : public ::testing::Test {
 protected:
  // The engine is built here rather than as a member initializer, so a failed CA stops the test
  // before anything depends on it. By now the doubles and the CA variable exist, and the engine
  // options are made from those doubles.
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kRoutesClient);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
    // This name comes back as sourceApp on items the tests register. No request body carries it,
    // so it follows from the client that calls.
    app_ = engine_->add_client("shellet");
  }

  fs::path root() const { return paths::home_root(); }
  // Writes the file, then drops the library's cache so that the next request sees it. A bare write
  // could be hidden behind an earlier scan.
  fs::path put_file(const std::string& relative, const std::string& bytes) {
    fs::path file = root() / relative;
    testing::put(file, bytes);
    library::invalidate_cache(*engine_->state().library);
    return file;
  }
  // The target is sent as given, so a caller must percent-encode whatever needs it.
  HttpReply get(const std::string& target) { return engine_->get(target, app_); }
  HttpReply post(const std::string& body) {
    return engine_->call(
        RequestSpec{"POST", "/engine/v1/library", app_, {{"Content-Type", "application/json"}}, body, {}});
  }
  HttpReply del(const std::string& id) {
    return engine_->call(RequestSpec{"DELETE", "/engine/v1/library/" + id, app_, {}, {}, {}});
  }
  // The query includes its own question mark. A status other than 200 is recorded as a failure
  // without ending the test, and a null value is returned in place of the page.
  json listing(const std::string& query) {
    auto r = get("/engine/v1/library" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // Changes the live backup record in place, so the next request is answered from the new state
  // with no sync run.
  void edit(const std::function<void(library_sync::BackupRecord&)>& f) { engine_->state().library_sync->with(f); }
  // Reads the index from disk, not from the library's memory, so it shows what was really saved.
  std::string index_text() { return testing::slurp(library::index_path(root())); }
  // The library reads its index file at start only.
  void set_index(library::IndexFile index) {
    // The whole index is replaced through the library itself, because a file written by hand would
    // not be picked up by a running engine.
    engine_->state().library->change_index([&](library::IndexFile& i) {
      i = std::move(index);
      return true;
    });
    library::invalidate_cache(*engine_->state().library);
  }

  // The order of these members matters. The CA variable is initialized from the identity double,
  // so that must come first, and since members are destroyed in reverse, the engine goes before
  // the variable and the doubles it uses.
  doubles::IdentityDouble identity_{kRoutesClient};
  doubles::BackendDouble backend_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_, app_;
};

// ---- item JSON -------------------------------------------------------------

TEST_F(LibraryRoutesTest, RegisteredFileItemIsByteExactAndLosesFileUrlWhenRemoved) {
  // Five bytes, which is the size the expected text below carries.
  fs::path file = put_file("docs/note.txt", "hello");
  auto r = post(json{{"path", file.string()}, {"title", "Note"}, {"meta", {{"a", 1}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json got = json::parse(r.body);
  std::string id = got["id"];
  api::AppState& s = engine_->state();
  // The creation time and the mime type are taken from the reply, as the test does not fix them;
  // everything else is spelled out. Keys stand in alphabetical order because nlohmann's json sorts
  // them, so a new member must be put in its sorted place.
  std::string expected = R"({"backedUp":false,"cloudExcluded":false,"createdAt":)" + got["createdAt"].dump() +
                         R"(,"fileUrl":")" + media_url(s, id, "file") + R"(","hasPreview":false,"id":")" + id +
                         R"(","kind":"file","links":[],"meta":{"a":1},"mime":)" + got["mime"].dump() + R"(,"path":)" +
                         json(file.string()).dump() + R"(,"size":5,"sourceApp":"shellet","title":"Note"})";
  EXPECT_EQ(r.body, expected);
  // Registering and reading must answer with the same bytes.
  EXPECT_EQ(get("/engine/v1/library/" + id).body, expected);

  // The file goes without the cache being invalidated, so the link has to follow the disk even
  // when the listing was scanned earlier.
  fs::remove(file);
  auto after = json::parse(get("/engine/v1/library/" + id).body);
  EXPECT_FALSE(after.contains("fileUrl"));
}

// One item of every kind, each answered byte for byte; @FILE@, @PREVIEW@
// and @ROOT@ stand for its two links and the home root.
TEST_F(LibraryRoutesTest, ItemOfEveryKindIsByteExact) {
  const std::string stamp = "2024-02-29T12:34:56Z";  // 1709210096000
  const std::string png = "PNGBYTES";
  put_file("images/d/i1.json",
           json{{"id", "i1"}, {"message", "Cat"}, {"prompt", "a cat"}, {"width", 64}, {"createdAt", stamp}}.dump());
  put_file("images/d/i1.png", png);
  put_file("videos/d/v1.json", json{{"id", "v1"}, {"prompt", "waves"}, {"createdAt", stamp}}.dump());
  put_file("videos/d/v1.mp4", "mp4!");
  // The text is kept because a brand's file is this JSON itself, so its size in the reply must
  // equal the length of this string.
  const std::string brand =
      json{{"id", "acme"}, {"name", "Acme"}, {"createdAt", stamp}, {"logo", {{"kind", "svg"}, {"svg", "<svg/>"}}}}
          .dump();
  put_file("design-systems/acme.json", brand);
  // The time is a number here and ISO text in the other files, yet both must come out as
  // 1709210096000.
  put_file("tinduro/apps/notes/tessivar.app.json",
           json{{"name", "Notes"}, {"createdAt", 1709210096000}, {"version", "1.0"}}.dump());
  // An app is a folder, and this icon is what gives it a preview.
  put_file("tinduro/apps/notes/app/icon.svg", "<svg/>");
  put_file("pallex/designs/d1.json",
           json{{"id", "d1"}, {"title", "Poster"}, {"text", "Big sale"}, {"createdAt", stamp}}.dump());
  put_file("pallex/designs/d1.png", png);
  put_file("pallex/models/m1.json", json{{"id", "m1"}, {"createdAt", stamp}}.dump());
  put_file("pallex/models/m1.glb", "glTF");
  put_file("pallex/motion/mo1.json", json{{"id", "mo1"}, {"createdAt", stamp}}.dump());
  put_file("pallex/motion/mo1.mp4", "mp4!");
  put_file("pallex/voices/vo1.json", json{{"id", "vo1"}, {"voiceName", "Ava"}, {"createdAt", stamp}}.dump());
  put_file("pallex/voices/vo1.mp3", "id3");
  fs::path pdf = put_file("docs/a.pdf", "%PDF");
  const std::string file_id = "0123456789abcdef0123456789abcdef";
  // A registered entry holds the bare id, while links are keyed by the full item id with its kind
  // in front. The second link also names a target, so both a null and a set target are covered.
  set_index({{{file_id, "Doc", pdf.string(), "quodex", 1709210096000, std::nullopt, json{{"pages", 2}}}},
             {{"image:i1", {{"quodex", "Sent", std::nullopt, 5}}},
              {"file:" + file_id, {{"pallex", "Used", "image:i1", 7}}}}});

  // Designs, models, motion and voices share this set of meta members, with unset ones written as
  // null rather than left out. A case with a value swaps one pair: 11 characters for the null text
  // of the design, 16 for the null voiceName of the voice.
  const std::string kNulls = R"("aspect":null,"brandId":null,"duration":null,"height":null,"peaks":null,)"
                             R"("placementId":null,"text":null,"updatedAt":null,"voiceName":null,"width":null)";
  struct Case {
    std::string id;
    std::string expected;
  };
  // Titles show the order of fallback: the image uses its message, the video has none and uses its
  // prompt, and the model has neither and gets a fixed name.
  const Case cases[] = {
      {"image:i1",
       R"({"backedUp":false,"cloudExcluded":false,"createdAt":1709210096000,"fileUrl":"@FILE@","hasPreview":true,)"
       R"("id":"image:i1","kind":"image","links":[{"app":"quodex","at":5,"label":"Sent","target":null}],)"
       R"("meta":{"edit":false,"height":null,"imported":false,"model":null,"parentId":null,"prompt":"a cat",)"
       R"("width":64},"mime":"image/png","path":"@ROOT@/images/d/i1.png","previewUrl":"@PREVIEW@","size":8,)"
       R"("sourceApp":"pallex","title":"Cat"})"},
      {"video:v1",
       R"({"backedUp":false,"cloudExcluded":false,"createdAt":1709210096000,"fileUrl":"@FILE@","hasPreview":false,)"
       R"("id":"video:v1","kind":"video","links":[],"meta":{"audio":null,"fps":null,"frames":null,"height":null,)"
       R"("model":null,"prompt":"waves","sourceImageId":null,"width":null},"mime":"video/mp4",)"
       R"("path":"@ROOT@/videos/d/v1.mp4","size":4,"sourceApp":"pallex","title":"waves"})"},
      {"brand:acme",
       R"({"backedUp":false,"cloudExcluded":false,"createdAt":1709210096000,"fileUrl":"@FILE@","hasPreview":true,)"
       R"("id":"brand:acme","kind":"brand","links":[],"meta":{"colors":null,"description":null,"updatedAt":null,)"
       R"("url":null},"mime":"application/json","path":"@ROOT@/design-systems/acme.json","previewUrl":"@PREVIEW@",)"
       R"("size":)" +
           std::to_string(brand.size()) + R"(,"sourceApp":"pallex","title":"Acme"})"},
      // A folder: a preview from its icon, never a file link.
      {"app:notes",
       R"({"backedUp":false,"cloudExcluded":false,"createdAt":1709210096000,"hasPreview":true,"id":"app:notes",)"
       R"("kind":"app","links":[],"meta":{"description":null,"prompt":null,"version":"1.0"},"mime":null,)"
       R"("path":"@ROOT@/tinduro/apps/notes","previewUrl":"@PREVIEW@","size":0,"sourceApp":"tinduro",)"
       R"("title":"Notes"})"},
      {"design:d1",
       R"({"backedUp":false,"cloudExcluded":false,"createdAt":1709210096000,"fileUrl":"@FILE@","hasPreview":true,)"
       R"("id":"design:d1","kind":"design","links":[],"meta":{)" +
           std::string(kNulls).replace(kNulls.find(R"("text":null)"), 11, R"("text":"Big sale")") +
           R"(},"mime":"image/png","path":"@ROOT@/pallex/designs/d1.png","previewUrl":"@PREVIEW@","size":8,)"
           R"("sourceApp":"pallex","title":"Poster"})"},
      {"model:m1",
       R"({"backedUp":false,"cloudExcluded":false,"createdAt":1709210096000,"fileUrl":"@FILE@","hasPreview":false,)"
       R"("id":"model:m1","kind":"model","links":[],"meta":{)" +
           kNulls +
           R"(},"mime":"model/gltf-binary","path":"@ROOT@/pallex/models/m1.glb","size":4,"sourceApp":"pallex",)"
           R"("title":"3D model"})"},
      {"motion:mo1",
       R"({"backedUp":false,"cloudExcluded":false,"createdAt":1709210096000,"fileUrl":"@FILE@","hasPreview":false,)"
       R"("id":"motion:mo1","kind":"motion","links":[],"meta":{)" +
           kNulls +
           R"(},"mime":"video/mp4","path":"@ROOT@/pallex/motion/mo1.mp4","size":4,"sourceApp":"pallex",)"
           R"("title":"Motion video"})"},
      {"voice:vo1",
       R"({"backedUp":false,"cloudExcluded":false,"createdAt":1709210096000,"fileUrl":"@FILE@","hasPreview":false,)"
       R"("id":"voice:vo1","kind":"voice","links":[],"meta":{)" +
           std::string(kNulls).replace(kNulls.find(R"("voiceName":null)"), 16, R"("voiceName":"Ava")") +
           R"(},"mime":"audio/mpeg","path":"@ROOT@/pallex/voices/vo1.mp3","size":3,"sourceApp":"pallex",)"
           R"("title":"Voice-over"})"},
      {"file:" + file_id,
       R"({"backedUp":false,"cloudExcluded":false,"createdAt":1709210096000,"fileUrl":"@FILE@","hasPreview":false,)"
       R"("id":"file:)" +
           file_id +
           R"(","kind":"file","links":[{"app":"pallex","at":7,"label":"Used",)"
           R"("target":"image:i1"}],"meta":{"pages":2},"mime":"application/pdf","path":"@ROOT@/docs/a.pdf","size":4,)"
           R"("sourceApp":"quodex","title":"Doc"})"},
  };
  api::AppState& s = engine_->state();
  // Replaces the mark until none is left, searching from the start each time, so the value must
  // not contain the mark or the loop would never end. Text without the mark comes back unchanged,
  // which lets the app case go without a file link.
  auto fill = [](std::string text, const std::string& mark, const std::string& value) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    return text;
  };
  for (const Case& c : cases) {
    std::string expected = fill(c.expected, "@FILE@", media_url(s, c.id, "file"));
    expected = fill(expected, "@PREVIEW@", media_url(s, c.id, "preview"));
    expected = fill(expected, "@ROOT@", root().string());
    auto r = get("/engine/v1/library/" + c.id);
    EXPECT_EQ(r.status, 200) << c.id;
    EXPECT_EQ(r.body, expected) << c.id;
  }
  // Nine cases and nine items: the JSON files beside the media, and the app's icon, must not be
  // counted as items of their own.
  EXPECT_EQ(listing("")["total"], std::size(cases));
}

// With the backup on and every kind in the plan: a folder and an empty file
// are never due, the rest wait.
TEST_F(LibraryRoutesTest, AppsAndEmptyFilesHaveNoCloudIssue) {
  put_file("tinduro/apps/notes/tessivar.app.json", "{}");
  put_file("pallex/models/m1.json", json{{"id", "m1"}}.dump());
  // Four bytes make the model the one item here that can be due, so the test also shows that the
  // backup is really on.
  put_file("pallex/models/m1.glb", "glTF");
  fs::path empty = put_file("docs/empty.txt", "");
  ASSERT_EQ(post(json{{"path", empty.string()}}.dump()).status, 200);
  edit([](library_sync::BackupRecord& r) {
    r.enabled = true;
    // App and file are listed on purpose. Without them a missing issue could not be told from a
    // kind the plan leaves out.
    r.kinds = {"image", "video", "brand", "app", "file", "design", "model"};
  });
  json page = listing("");
  // The app, the model and the empty file.
  ASSERT_EQ(page["total"], 3);
  for (const json& item : page["items"]) {
    if (item["kind"] == "model") {
      EXPECT_EQ(item.value("cloudIssue", ""), "waiting");
      continue;
    }
    EXPECT_FALSE(item.contains("cloudIssue")) << item.dump();
    EXPECT_FALSE(item.contains("cloudError")) << item.dump();
  }
}

TEST_F(LibraryRoutesTest, PreviewAndFileLinksFollowTheDiskAndTheKind) {
  put_file("images/d/i1.json", json{{"id", "i1"}, {"message", "Cat"}, {"prompt", "a cat"}}.dump());
  put_file("images/d/i1.png", std::string("\x89PNG\r\n\x1a\n", 8));
  put_file("tinduro/apps/notes/tessivar.app.json", "{}");
  api::AppState& s = engine_->state();
  json page = listing("");
  // A failed listing is null and contains nothing, so the test stops here rather than looping over
  // no items.
  ASSERT_TRUE(page.contains("items"));
  // These flags keep the test from passing when the loop never meets an image or an app.
  bool saw_image = false, saw_app = false;
  for (const json& item : page["items"]) {
    std::string id = item["id"];
    if (item["kind"] == "image") {
      saw_image = true;
      EXPECT_EQ(item["previewUrl"], media_url(s, id, "preview"));
      EXPECT_EQ(item["fileUrl"], media_url(s, id, "file"));
    }
    if (item["kind"] == "app") {
      saw_app = true;
      EXPECT_FALSE(item.contains("fileUrl")) << item.dump();
      EXPECT_FALSE(item.contains("cloudIssue"));
    }
    // The flag and the link must agree for items of either kind: no preview, no link.
    if (!item["hasPreview"].get<bool>()) EXPECT_FALSE(item.contains("previewUrl")) << item.dump();
  }
  EXPECT_TRUE(saw_image);
  EXPECT_TRUE(saw_app);
}

// Every rule of the backup members, from one registered file whose kind and
// size the cases vary through the plan.
TEST_F(LibraryRoutesTest, BackupMembersFollowTheRules) {
  // Ten bytes, so a limit of 9 or 5 is too small.
  fs::path file = put_file("docs/a.bin", std::string(10, 'x'));
  std::string id = json::parse(post(json{{"path", file.string()}}.dump()).body)["id"];
  struct Case {
    const char* name;
    std::function<void(library_sync::BackupRecord&)> set;
    // When an issue is expected, a null error means the member is present and null, not missing.
    json backed_up, excluded, issue, error;  // issue null: no cloudIssue
  };
  // Returns a setter that holds its own copies of the arguments, since it runs in the loop below,
  // long after this call has returned.
  auto plan = [](std::vector<std::string> kinds, std::uint64_t max) {
    return [kinds, max](library_sync::BackupRecord& r) {
      r.enabled = true;
      r.kinds = kinds;
      r.max_object_bytes = max;
    };
  };
  // The order of precedence shows in the pairs. With a limit of 5 and a recorded failure the
  // answer is too_large and the failure text is dropped, while an object id or an exclusion
  // removes the issue of a file that would otherwise be waiting.
  std::vector<Case> cases = {
      {"off",
       [](auto& r) {
         r.enabled = false;
         r.kinds = {"file"};
       },
       false, false, nullptr, nullptr},
      {"no kinds", plan({}, 0), false, false, nullptr, nullptr},
      {"waiting", plan({"file"}, 0), false, false, "waiting", nullptr},
      {"plan", plan({"image"}, 0), false, false, "plan", nullptr},
      {"too large", plan({"file"}, 9), false, false, "too_large", nullptr},
      {"max 0 is no limit", plan({"file"}, 0), false, false, "waiting", nullptr},
      {"failed",
       [&](auto& r) {
         // Builds the setter and applies it at once, so the failure is added on top of a plan that
         // covers the file.
         plan({"file"}, 0)(r);
         r.failures[id] = {"boom", 0, 1};
       },
       false, false, "failed", "boom"},
      {"too large beats failed",
       [&](auto& r) {
         plan({"file"}, 5)(r);
         r.failures[id] = {"boom", 0, 1};
       },
       false, false, "too_large", nullptr},
      {"backed up",
       [&](auto& r) {
         plan({"file"}, 0)(r);
         r.object_ids[id] = "o1";
       },
       true, false, nullptr, nullptr},
      {"excluded",
       [&](auto& r) {
         plan({"file"}, 0)(r);
         r.excluded.insert(id);
       },
       false, true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The record lives on between cases, so marks left by the last one are cleared before the next
    // is set. Without this the failure of one case would leak into those after it.
    edit([&](library_sync::BackupRecord& r) {
      r.failures.clear();
      r.object_ids.clear();
      r.excluded.clear();
      c.set(r);
    });
    json item = json::parse(get("/engine/v1/library/" + id).body);
    EXPECT_EQ(item["backedUp"], c.backed_up) << c.name;
    EXPECT_EQ(item["cloudExcluded"], c.excluded) << c.name;
    if (c.issue.is_null()) {
      EXPECT_FALSE(item.contains("cloudIssue") || item.contains("cloudError")) << c.name << ": " << item.dump();
    } else {
      EXPECT_EQ(item["cloudIssue"], c.issue) << c.name;
      // The two members come and go together, so a waiting item must still carry cloudError, as
      // null.
      ASSERT_TRUE(item.contains("cloudError")) << c.name;
      EXPECT_EQ(item["cloudError"], c.error) << c.name;
    }
  }
}

// The items keep their own kinds in the listing; only the check against the plan treats motion as
// video and voice as file.
TEST_F(LibraryRoutesTest, MotionCountsAsVideoAndVoiceAsFile) {
  put_file("pallex/motion/m1.json", json{{"id", "m1"}}.dump());
  put_file("pallex/motion/m1.mp4", "video bytes");
  put_file("pallex/voices/v1.json", json{{"id", "v1"}}.dump());
  put_file("pallex/voices/v1.mp3", "voice bytes");
  struct Case {
    std::vector<std::string> kinds;
    const char* motion;
    const char* voice;
  };
  // The two plans mirror each other: with only video allowed the motion waits and the voice is
  // outside the plan, and with only file allowed it is the other way round.
  for (const Case& c : std::vector<Case>{{{"video"}, "waiting", "plan"}, {{"file"}, "plan", "waiting"}}) {
    edit([&](library_sync::BackupRecord& r) {
      r.enabled = true;
      r.kinds = c.kinds;
    });
    json page = listing("");
    int seen = 0;
    for (const json& item : page["items"]) {
      if (item["kind"] == "motion") {
        EXPECT_EQ(item.value("cloudIssue", ""), c.motion);
        ++seen;
      }
      if (item["kind"] == "voice") {
        EXPECT_EQ(item.value("cloudIssue", ""), c.voice);
        ++seen;
      }
    }
    // Both items must have been met, or the checks in the loop would have proved nothing.
    EXPECT_EQ(seen, 2) << page.dump();
  }
}

// ---- listing -----------------------------------------------------------------

TEST_F(LibraryRoutesTest, ListingQueries) {
  // Three files here and two images below make the five items that the unfiltered queries count.
  for (int i = 0; i < 3; ++i) {
    fs::path f = put_file("docs/f" + std::to_string(i) + ".txt", "x");
    ASSERT_EQ(post(json{{"path", f.string()}, {"title", i == 0 ? "Sunset Beach" : "other"}}.dump()).status, 200);
  }
  put_file("images/d/p1.json", json{{"id", "p1"}, {"message", "zzz"}, {"prompt", "A Blue WHALE"}}.dump());
  put_file("images/d/p1.png", "png");
  // The prompt is a number, not text, so the search for 42 must not find it.
  put_file("images/d/p2.json", json{{"id", "p2"}, {"message", "yyy"}, {"prompt", 42}}.dump());
  put_file("images/d/p2.png", "png");
  struct Case {
    const char* query;
    std::size_t items;
    std::uint64_t total;
  };
  // The total counts matches before paging: offset 4 with limit 3 leaves one item of five, and
  // limit 0 leaves none, yet the total stays 5. A search of blanks filters nothing. Searching
  // ignores case and reaches the prompt as well as the title, but the app name must match exactly.
  for (const Case& c : std::vector<Case>{
           {"", 5, 5},
           {"?limit=0", 0, 5},
           {"?limit=5000", 5, 5},
           {"?limit=2", 2, 5},
           {"?offset=5", 0, 5},
           {"?offset=9", 0, 5},
           {"?offset=4&limit=3", 1, 5},
           {"?q=%20%20", 5, 5},
           {"?q=SUNSET", 1, 1},
           {"?q=blue+whale", 1, 1},
           {"?q=42", 0, 0},
           {"?kind=file", 3, 3},
           {"?kind=image", 2, 2},
           {"?app=shellet", 3, 3},
           {"?app=Shellet", 0, 0},
       }) {
    json page = listing(c.query);
    EXPECT_EQ(page["items"].size(), c.items) << c.query;
    EXPECT_EQ(page["total"], c.total) << c.query;
  }
  // A bad value is refused rather than ignored or clamped: a kind in the wrong case, an empty or
  // negative limit, an offset that is no number, and a parameter given twice.
  for (const char* bad : {"?kind=File", "?kind=", "?limit=-1", "?limit=", "?offset=x", "?q=a&q=b"}) {
    auto r = get(std::string("/engine/v1/library") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << bad << ": " << r.body;
  }
}

// Past the largest page: 1001 registered files.
TEST_F(LibraryRoutesTest, PagesHoldTwoHundredByDefaultAndAThousandAtMost) {
  library::IndexFile index;
  for (int i = 0; i < 1001; ++i) {
    // Room for 32 hex digits and the closing zero.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    fs::path f = root() / "docs" / (std::to_string(i) + ".txt");
    // Written directly, since invalidating the cache for each of 1001 files would be wasted work;
    // setting the index below does it once for all.
    testing::put(f, "x");
    index.registered.push_back({id, "t", f.string(), "shellet", 1000u + i, std::nullopt, nullptr});
  }
  set_index(std::move(index));
  struct Case {
    const char* query;
    std::size_t items;
  };
  // A limit above 1000 is lowered, not refused. Offset 900 leaves 101 items, fewer than the
  // default page, and offset 1000 leaves the last one.
  for (const Case& c : std::vector<Case>{{"", 200},
                                         {"?limit=5000", 1000},
                                         {"?limit=1000", 1000},
                                         {"?offset=1000&limit=5000", 1},
                                         {"?offset=900", 101}}) {
    json page = listing(c.query);
    EXPECT_EQ(page["items"].size(), c.items) << c.query;
    EXPECT_EQ(page["total"], 1001) << c.query;
  }
}

TEST_F(LibraryRoutesTest, UnknownItemIsNotFound) {
  // The encoded colon decodes to the id file:nope.
  auto r = get("/engine/v1/library/file%3Anope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"This item is not in the library."}})");
}

// ---- registering ---------------------------------------------------------------

TEST_F(LibraryRoutesTest, RegisterRefusalsAndResults) {
  fs::path file = put_file("docs/r.txt", "r");
  fs::path folder = root() / "docs";
  struct Case {
    const char* name;
    json body;
    int status;
    const char* starts;  // of the body
  };
  // A body of the wrong shape gets 422, and a path that cannot be used gets 400. A null title
  // counts as wrong shape, and a relative path is answered as missing even though that file exists
  // under the home root. An array is accepted too, with its values taken by position.
  std::vector<Case> cases = {
      {"no path", json{{"title", "x"}}, 422, "Failed to deserialize the JSON body into the target type: "},
      {"null title", json{{"path", file.string()}, {"title", nullptr}}, 422, "Failed to deserialize"},
      {"null path", json{{"path", nullptr}}, 422, "Failed to deserialize"},
      {"relative", json{{"path", "docs/r.txt"}}, 400,
       R"({"error":{"code":"invalid_item","message":"The file does not exist."}})"},
      {"missing", json{{"path", (root() / "nope.txt").string()}}, 400,
       R"({"error":{"code":"invalid_item","message":"The file does not exist."}})"},
      {"array", json::array({"t", file.string(), nullptr, nullptr}), 200, "{"},
  };
  for (const Case& c : cases) {
    // No index file counts as empty text, so a refusal must neither create the file nor change it.
    std::string before = fs::exists(library::index_path(root())) ? index_text() : "";
    auto r = post(c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << c.name << ": " << r.body;
    if (c.status != 200) { EXPECT_EQ(fs::exists(library::index_path(root())) ? index_text() : "", before) << c.name; }
  }
  auto missing_path = post(json{{"title", "x"}}.dump());
  // The refusal has to name the missing member.
  EXPECT_NE(missing_path.body.find("path"), std::string::npos) << missing_path.body;

  // Subscribed only after the cases above, one of which registers the file and would otherwise add
  // its own event to the count.
  auto sub = runtime::subscribe(engine_->state().events);
  auto first = post(json{{"path", file.string()}, {"previewPath", nullptr}, {"title", "T"}}.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  json item = json::parse(first.body);
  EXPECT_EQ(item["sourceApp"], "shellet");
  EXPECT_EQ(item["hasPreview"], false);
  auto changed = events_of(sub, "library.changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], json({{"id", item["id"]}}));
  // Dropping the first five characters, the kind and its colon, leaves the bare id that the index
  // stores.
  EXPECT_NE(index_text().find(item["id"].get<std::string>().substr(5)), std::string::npos);

  // The same path again replaces its entry; a folder registers too.
  auto second = post(json{{"path", file.string()}}.dump());
  ASSERT_EQ(second.status, 200);
  // The old id is gone from the index, so registering a path again gives the item a new id, and an
  // id kept from before no longer finds it.
  EXPECT_EQ(index_text().find(item["id"].get<std::string>().substr(5)), std::string::npos);
  EXPECT_EQ(post(json{{"path", folder.string()}}.dump()).status, 200);
}

// ---- deleting --------------------------------------------------------------------

TEST_F(LibraryRoutesTest, DeleteDropsTheBackupCopyFirst) {
  const std::string obj = "/library-storage/objects/obj-1";
  backend_.set_answer("GET", "/library-storage/usage", {200, R"({"usedBytes":7,"limitBytes":100})"});
  fs::path file = put_file("docs/d.txt", "d");
  // Registers the same path again on each call and returns the id of the new entry. The file is
  // written only once, so the test relies on a delete leaving it on disk.
  auto registered = [&] {
    return json::parse(post(json{{"path", file.string()}}.dump()).body)["id"].get<std::string>();
  };
  // Takes a fresh copy on each call, so every check sees the record as it is after the delete.
  auto record = [&] { return engine_->state().library_sync->copy(); };

  // Signed out: the item goes, its key and count stay; failure and
  // exclusion are cleared all the same.
  std::string id = registered();
  // The counts are stored apart from the maps, so both are set here and both are checked after the
  // delete.
  edit([&](auto& r) {
    r.object_ids[id] = "obj-1";
    r.backed_up = 3;
    r.failures[id] = {"x", 0, 1};
    r.failed = 1;
    r.excluded.insert(id);
  });
  auto sub = runtime::subscribe(engine_->state().events);
  auto r = del(id);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted":true})");
  EXPECT_EQ(record().object_ids.count(id), 1u);
  EXPECT_EQ(record().backed_up, 3u);
  EXPECT_EQ(record().failed, 0u);
  EXPECT_EQ(record().excluded.count(id), 0u);
  auto changed = events_of(sub, "library.changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], json({{"deleted", true}, {"id", id}}));

  // From here on there is an account, so a delete can reach the backend.
  testing::sign_in(*engine_, hub_);
  struct Case {
    const char* name;
    std::uint64_t count_before, count_after;
  };
  // A 500 from the backend must not keep the item: the key is dropped and the count goes from 2 to
  // 1. A count of 0 stays 0, where a plain subtraction on an unsigned number would wrap round to a
  // huge value.
  for (const Case& c : std::vector<Case>{{"answered 500", 2, 1}, {"count at 0", 0, 0}}) {
    backend_.set_answer("DELETE", obj, {500, "{}"});
    std::string item = registered();
    edit([&](auto& r) {
      r.object_ids[item] = "obj-1";
      r.backed_up = c.count_before;
    });
    // A new subscription for each case, so events of the one before are not counted.
    auto sub2 = runtime::subscribe(engine_->state().events);
    EXPECT_EQ(del(item).status, 200) << c.name;
    EXPECT_EQ(record().object_ids.count(item), 0u) << c.name;
    EXPECT_EQ(record().backed_up, c.count_after) << c.name;
    EXPECT_EQ(events_of(sub2, "library.sync").size() >= 1, true) << c.name;
  }

  // Unknown: 404, with the backup steps run for the id.
  edit([](auto& r) {
    // The record knows this id but the library does not, which is how a leftover backup copy
    // looks.
    r.object_ids["file:gone"] = "obj-1";
    r.backed_up = 1;
  });
  // The earlier deletes used the same object path, so the test compares against the number already
  // received.
  std::size_t sent = backend_.received(obj).size();
  auto gone = del("file%3Agone");
  EXPECT_EQ(gone.status, 404);
  // The message is the one a read gives for an unknown item, but the code is delete_failed instead
  // of not_found.
  EXPECT_EQ(gone.body, R"({"error":{"code":"delete_failed","message":"This item is not in the library."}})");
  EXPECT_EQ(backend_.received(obj).size(), sent + 1);
  EXPECT_EQ(record().object_ids.count("file:gone"), 0u);
}

}  // namespace
}  // namespace tessivar::handoffs
