// Creation records and their media files through the real routes on a temp
// home: the collection and id rules, the listing, the file-name table, the
// leading-byte tests, the size limits and the streamed download.
#include "creations_api/creations.hpp"

#include "json/value.hpp"
#include "llm_events.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::creations_api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::events_of;
using testing::HttpReply;
using testing::RequestSpec;
using testing::TestEngine;
using namespace std::chrono_literals;

constexpr const char* kJson = "application/json";
constexpr const char* kBase = "/engine/v1/creations/";

const std::string kPng = std::string("\x89PNG", 4);
// The explicit length of 16 is needed because the zero bytes in the size field would otherwise end
// the literal early.
const std::string kWav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16);
// 24 bytes in all, comfortably over the 12 that sniff_audio needs.
const std::string kMp3 = "ID3\x04" + std::string(20, 'x');
// The literal is split before "ftyp" because f is a hex digit and would be read as part of the
// \x18 escape. The whole is 20 bytes long.
const std::string kMp4 = std::string("\0\0\0\x18", 4) + "ftypisom" + std::string(8, '\0');

// The engine comes first, since the client secret and the subscription are both taken from it. The
// subscription exists before a test body runs, so no change made by a test is missed.
class CreationsTest : public ::testing::Test {
 protected:
  TestEngine engine_;
  std::string app_ = engine_.add_client("pallex");
  runtime::EventSubscription events_ = runtime::subscribe(engine_.state().events);

  // The place on disk where the records of the pallex client are expected, so that tests can check
  // files without going through the routes.
  fs::path folder(const std::string& collection) const { return paths::home_root() / "pallex" / collection; }

  HttpReply get(const std::string& path) { return engine_.get(kBase + path, app_); }
  HttpReply put(const std::string& path, const std::string& body, const std::string& type = kJson) {
    return engine_.call(RequestSpec{"PUT", kBase + path, app_, {{"Content-Type", type}}, body, {}});
  }
  HttpReply put_record(const std::string& collection, const std::string& id, const json& body) {
    return put(collection + "/" + id, body.dump());
  }
  // Saves the smallest record the route accepts, an object with nothing but its id. Uploads need
  // such a record to exist.
  HttpReply save_record(const std::string& collection, const std::string& id) {
    return put_record(collection, id, {{"id", id}});
  }
  HttpReply upload(const std::string& path, const std::string& bytes) {
    return put(path, bytes, "application/octet-stream");
  }
  std::size_t announced_ = 0;
  // Reading the subscription drains it, so the count is kept here.
  std::size_t changes() { return announced_ += events_of(events_, "library.changed").size(); }
  // A request head for an upload whose body the caller sends itself.
  std::string upload_head(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
    return testing::render(RequestSpec{"PUT", kBase + path, app_, std::move(headers), {}, {}}, engine_.port());
  }
  // Sends `size` bytes that begin with `head` and go on with zeros, a
  // megabyte at a time from one buffer, so no body is ever held whole.
  static bool send_body(testing::Connection& conn, const std::string& head, std::size_t size) {
    static const std::string zeros(1 << 20, '\0');
    if (!conn.send(head.substr(0, size), 30s)) return false;
    for (std::size_t sent = std::min(head.size(), size); sent < size;) {
      std::size_t n = std::min(zeros.size(), size - sent);
      if (!conn.send(std::string_view(zeros).substr(0, n), 30s)) return false;
      sent += n;
    }
    return true;
  }
  HttpReply stream_upload(const std::string& path, const std::string& head, std::size_t size) {
    testing::Connection conn(engine_.port());
    conn.send(upload_head(path, {{"Content-Length", std::to_string(size)}}));
    // The result is ignored on purpose: the server may refuse and close while bytes are still
    // being sent, and the reply is what counts. If none arrives, the default reply makes the
    // caller's status check fail.
    send_body(conn, head, size);
    return conn.read_reply(false, 60s).value_or(HttpReply{});
  }
  // The temporary files left in a folder.
  static std::vector<std::string> temps(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code form, a folder that does not exist gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".tmp") found.push_back(entry.path().filename());
    }
    return found;
  }
  // Waits up to `limit` for the folder's temporary files to be `wanted`.
  static bool temps_become(const fs::path& dir, bool wanted, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Loops while the folder is in the opposite state. With `wanted` true it waits for at least
    // one temporary file, with false for none.
    while (temps(dir).empty() == wanted) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Writes straight to disk, past the checks of the routes and without an event. Tests use it for
  // contents that an upload or save would refuse.
  void place(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
};

std::string error_message(const HttpReply& r) {
  auto body = json::parse(r.body, nullptr, false);
  // A body that is not an error object comes back in angle brackets. It then matches no expected
  // message, and the failure output shows what was received.
  if (!body.is_object() || !body.contains("error")) return "<" + r.body + ">";
  return body["error"]["message"].get<std::string>();
}

// ---- records ---------------------------------------------------------------

TEST_F(CreationsTest, IdRuleOnEveryRoute) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Valid ids have up to 64 letters, digits and hyphens. The two ids with percent signs stand for
  // a non-ASCII letter and a space, which must be refused as well.
  const std::vector<Case> cases = {
      {std::string(64, 'a'), true},
      {"A-z-09", true},
      {std::string(65, 'a'), false},
      {"a_b", false},
      {"a.b", false},
      {"%C3%A9", false},
      {"a%20b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The body repeats the id from the path, so a refusal cannot be blamed on a mismatch between
    // the two.
    HttpReply saved = put("models/" + c.id, json{{"id", c.id}}.dump());
    HttpReply read = get("models/" + c.id);
    HttpReply file = get("models/" + c.id + "/preview.png");
    HttpReply sent = upload("models/" + c.id + "/preview.png", kPng);
    if (c.valid) {
      EXPECT_EQ(saved.status, 200) << saved.body;
      EXPECT_EQ(read.status, 200);
    } else {
      for (const HttpReply* r : {&saved, &read, &file, &sent}) {
        EXPECT_EQ(r->status, 400) << r->body;
        EXPECT_EQ(error_message(*r), "Invalid id.");
      }
    }
  }
}

TEST_F(CreationsTest, UnknownCollectionsComeBeforeTheId) {
  // Near misses of real names: wrong case and a missing plural. The id a_b is invalid too, so a
  // 404 instead of a 400 shows that the collection is checked first.
  for (std::string collection : {"Models", "model", "design"}) {
    SCOPED_TRACE(collection);
    const std::vector<HttpReply> replies = {
        get(collection),
        get(collection + "/a_b"),
        put_record(collection, "a_b", {{"id", "a_b"}}),
        get(collection + "/a_b/preview.png"),
        upload(collection + "/a_b/preview.png", kPng),
    };
    for (const HttpReply& r : replies) {
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(error_message(r), "Unknown collection.");
    }
  }
  // Requests for unknown collections must not create even the client's folder.
  EXPECT_FALSE(fs::exists(paths::home_root() / "pallex"));
}

TEST_F(CreationsTest, TheBodyIdMustMatchThePath) {
  // An id that is missing, a number, another word, inside an array, or different in case: the
  // comparison is exact and needs a string member of an object.
  const std::vector<json> bodies = {json{{"title", "x"}}, json{{"id", 7}}, json{{"id", "other"}}, json::array({"abc"}),
                                    json{{"id", "ABC"}}};
  for (const json& body : bodies) {
    SCOPED_TRACE(body.dump());
    HttpReply r = put_record("designs", "abc", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_message(r), "The id does not match.");
  }
  // The refusal comes before the write, so there is neither an event nor a folder.
  EXPECT_EQ(changes(), 0u);
  EXPECT_FALSE(fs::exists(folder("designs")));
}

TEST_F(CreationsTest, CompactFormLimitIsInclusive) {
  const std::string frame = tessivar::json::write_compact(json{{"id", "big"}, {"pad", ""}});
  // Each p adds exactly one byte to the compact form, since it needs no escaping. Filling up the
  // difference to the frame therefore lands on kMaxRecord itself.
  std::string pad(kMaxRecord - frame.size(), 'p');
  json record{{"id", "big"}, {"pad", pad}};
  ASSERT_EQ(tessivar::json::write_compact(record).size(), kMaxRecord);
  EXPECT_EQ(put_record("motion", "big", record).status, 200);
  EXPECT_EQ(testing::slurp(folder("motion") / "big.json").size(), kMaxRecord);

  // One byte over the limit is refused, and the record saved before must stay on disk untouched,
  // with no second event.
  record["pad"] = pad + "p";
  HttpReply over = put_record("motion", "big", record);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(error_message(over), "This is too large to save.");
  EXPECT_EQ(testing::slurp(folder("motion") / "big.json").size(), kMaxRecord);
  EXPECT_EQ(changes(), 1u);
}

TEST_F(CreationsTest, SaveThenReadIsCompactInNameOrder) {
  // Sent with spaces and unsorted names. The stored text has neither, and the sorting reaches into
  // nested objects too.
  const std::string sent = R"({"zeta": 1, "id": "p1", "nested": {"b": [1, 2], "a": null}, "alpha": "x"})";
  HttpReply saved = put("voices/p1", sent);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(saved.body), (json{{"saved", true}}));
  const std::string stored = R"({"alpha":"x","id":"p1","nested":{"a":null,"b":[1,2]},"zeta":1})";
  EXPECT_EQ(testing::slurp(folder("voices") / "p1.json"), stored);
  HttpReply read = get("voices/p1");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(json::parse(read.body), json::parse(stored));
  // The temporary name used on the way to the final file must be gone once the save has been
  // answered.
  EXPECT_FALSE(fs::exists(folder("voices") / "p1.json.tmp"));

  auto events = events_of(events_, "library.changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json::object());
}

TEST_F(CreationsTest, ReadsOfMissingOrBrokenRecords) {
  // A record that exists but does not parse gets the same answer as one that was never saved.
  place(folder("models") / "broken.json", "{not json");
  for (std::string id : {"missing", "broken"}) {
    HttpReply r = get("models/" + id);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(error_message(r), "This was not saved.");
  }
}

TEST_F(CreationsTest, ListingChoosesSortsAndSummarises) {
  // The collection's folder does not exist yet. That counts as an empty listing, not as an error.
  EXPECT_EQ(json::parse(get("models").body), (json{{"items", json::array()}}));

  const fs::path dir = folder("models");
  // The file is named a.json but holds id b. The listing goes by the id inside, and the preview is
  // looked up under that id, which is why b.png counts for it.
  place(dir / "a.json", R"({"id":"b","updatedAt":"2026-01-02","versions":[1,2,3]})");
  place(dir / "b.png", kPng);
  // Here versions is an object and not an array, so its count is 0 and not 1.
  place(dir / "c.json", R"({"id":"c","updatedAt":"2026-01-03","versions":{"x":1}})");
  // A folder with the preview's name is not a preview, so hasPreview stays false for c.
  fs::create_directories(dir / "c.png");
  // The stored versionCount and hasPreview must be replaced by computed values, 0 and false.
  // Without an updatedAt the record sorts last.
  place(dir / "d.json", R"({"id":"d","versionCount":9,"hasPreview":true})");
  place(dir / "e.json", R"({"id":"e","updatedAt":"2026-01-02"})");
  // This file and the ones after it must stay out of the listing: no id, an id of 65 characters, a
  // numeric id, broken JSON, and names that do not end in exactly .json.
  place(dir / "noid.json", R"({"title":"x"})");
  place(dir / "long.json", json{{"id", std::string(65, 'a')}}.dump());
  place(dir / "num.json", R"({"id":5})");
  place(dir / "broken.json", "{");
  place(dir / "notes.txt", R"({"id":"t"})");
  place(dir / "f.JSON", R"({"id":"f"})");
  place(dir / "g.json.tmp", R"({"id":"g"})");

  HttpReply r = get("models");
  ASSERT_EQ(r.status, 200);
  json items = json::parse(r.body)["items"];
  std::vector<std::string> ids;
  for (const json& item : items) ids.push_back(item["id"]);
  // Fatal on a wrong count, because the lines below index four entries.
  ASSERT_EQ(ids.size(), 4u) << r.body;
  // Newest updatedAt first: c is from 3 January, b and e share 2 January.
  EXPECT_EQ(ids[0], "c");
  // Equal keys keep the folder's order, which the test does not fix.
  EXPECT_TRUE((ids[1] == "b" && ids[2] == "e") || (ids[1] == "e" && ids[2] == "b"));
  EXPECT_EQ(ids[3], "d");
  for (const json& item : items) {
    EXPECT_FALSE(item.contains("versions"));
    const std::string id = item["id"];
    EXPECT_EQ(item["versionCount"], id == "b" ? 3 : 0) << id;
    EXPECT_EQ(item["hasPreview"], id == "b") << id;
  }
}

// ---- files -----------------------------------------------------------------

TEST_F(CreationsTest, SniffAudioRules) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> type;
  };
  const std::string pad(12, '\0');
  // Twelve bytes are the minimum. After FF, the second byte needs its top three bits and at least
  // one of 0x02 and 0x04: E2 and E4 pass, E0 has neither low bit, and D6 has both but lacks a top
  // bit.
  const std::vector<Case> cases = {
      {"ID3" + std::string(8, 'x'), std::nullopt},  // 11 bytes
      {"ID3" + std::string(9, 'x'), "audio/mpeg"},
      {std::string("\xFF\xFB", 2) + pad, "audio/mpeg"},
      {std::string("\xFF\xE2", 2) + pad, "audio/mpeg"},
      {std::string("\xFF\xE4", 2) + pad, "audio/mpeg"},
      {std::string("\xFF\xE0", 2) + pad, std::nullopt},  // neither bit
      {std::string("\xFF\xD6", 2) + pad, std::nullopt},  // under E0
      {std::string("\xFE\xFB", 2) + pad, std::nullopt},
      {std::string("RIFF\0\0\0\0WAVE", 12), "audio/wav"},
      {std::string("RIFF\0\0\0\0AVI ", 12), std::nullopt},
      {"OggS" + pad, "audio/ogg"},
      {"fLaC" + pad, "audio/flac"},
      {std::string("\0\0\0\x20", 4) + "ftypM4A ", "audio/mp4"},
      {std::string(12, 'z'), std::nullopt},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the unprintable bytes, so the trace stays readable.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(sniff_audio(c.bytes), c.type);
  }
}

TEST_F(CreationsTest, UploadsByCollectionAndName) {
  struct Case {
    std::string collection;
    std::string name;
    std::string bytes;
    int status;
    std::string message;  // empty: saved
    std::string disk;     // the file's extension on disk
  };
  const std::string png_bad = "NOT A PNG AT ALL";
  // These two cuts pin the MP4 length rule: 12 bytes are refused although "ftyp" is there, and 13
  // are enough.
  const std::string mp4_12 = kMp4.substr(0, 12);
  const std::string mp4_13 = kMp4.substr(0, 13);
  const std::string not_media = "The file is not a valid PNG, GLB or MP4.";
  const std::string use_audio = "Use an MP3, WAV, OGG, FLAC or M4A file.";
  // Two kinds of refusal are told apart. A name that can be uploaded to some collection but not
  // this one, such as video.mp4 in models, gets 400, while an unknown name gets 404. Names that
  // can be downloaded need not be accepted here, as part-1.glb shows.
  const std::vector<Case> cases = {
      {"models", "preview.png", kPng, 200, "", "png"},
      {"motion", "preview.png", kPng + "rest", 200, "", "png"},
      {"voices", "preview.png", kPng, 200, "", "png"},
      {"designs", "preview.png", kPng, 200, "", "png"},
      {"designs", "preview.png", png_bad, 400, not_media, ""},
      {"designs", "preview.png", "", 400, not_media, ""},
      {"designs", "preview.png", "\x89PN", 400, not_media, ""},
      {"models", "model.glb", "glTF", 200, "", "glb"},
      {"designs", "model.glb", "glTF", 400, not_media, ""},
      {"models", "video.mp4", kMp4, 400, not_media, ""},
      {"models", "part-1.glb", "glTF", 404, "Unknown file.", ""},
      {"models", "music", kWav, 404, "Unknown file.", ""},
      {"motion", "video.mp4", mp4_12, 400, not_media, ""},
      {"motion", "video.mp4", mp4_13, 200, "", "mp4"},
      {"motion", "music", kWav, 200, "", "music"},
      {"motion", "voice", kMp3, 200, "", "voice"},
      {"motion", "voice", kMp3.substr(0, 11), 400, use_audio, ""},
      {"motion", "music", std::string(20, 'q'), 400, use_audio, ""},
      {"motion", "audio.mp3", kMp3, 404, "Unknown file.", ""},
      {"voices", "audio.mp3", kMp3, 200, "", "mp3"},
      {"voices", "audio.mp3", kWav, 400, "The file is not an MP3.", ""},
      {"voices", "music", kWav, 404, "Unknown file.", ""},
      {"voices", "notes.txt", "x", 404, "Unknown file.", ""},
  };
  // An upload needs a saved record, so the same id is saved in all four collections first.
  for (const std::string collection : {"models", "motion", "voices", "designs"})
    ASSERT_EQ(save_record(collection, "c1").status, 200);
  // Starts at 4, one event for each record just saved.
  std::size_t saved = changes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection + "/" + c.name + " " + std::to_string(c.bytes.size()));
    HttpReply r = upload(c.collection + "/c1/" + c.name, c.bytes);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message.empty()) {
      EXPECT_EQ(json::parse(r.body), (json{{"saved", true}}));
      // The file on disk is the id, a dot and the table's extension: preview.png becomes c1.png,
      // while music, which has no extension, becomes c1.music. Later cases overwrite earlier files
      // of the same name.
      EXPECT_EQ(testing::slurp(folder(c.collection) / ("c1." + c.disk)), c.bytes);
      ++saved;
    } else {
      EXPECT_EQ(error_message(r), c.message);
    }
    // Checked after each case, so an accepted upload must raise exactly one event and a refused
    // one none.
    EXPECT_EQ(changes(), saved);
  }
}

TEST_F(CreationsTest, DownloadsServeTheTableTypes) {
  const fs::path dir = folder("models");
  ASSERT_EQ(save_record("motion", "m").status, 200);
  ASSERT_EQ(upload("motion/m/music", kWav).status, 200);
  ASSERT_EQ(upload("motion/m/video.mp4", kMp4).status, 200);
  // An upload would refuse these bytes, so they are placed by hand. The download works out an
  // audio type from the contents and falls back to application/octet-stream.
  place(folder("motion") / "m.voice", "no known audio type here");
  place(dir / "p.png", kPng);
  // Model parts live in a folder named after the id, unlike the other files, which sit beside the
  // record. No p.json is written, so these downloads also show that reading a file needs no
  // record.
  place(dir / "p" / "part-1.glb", "glTF part one");
  // Has a valid part name but is a folder, so it must be answered as not saved.
  fs::create_directories(dir / "p" / "dir.glb");

  struct Case {
    std::string path;
    int status;
    std::string type;  // or the error message
    std::string body;
  };
  // "Unknown file." means that the collection has no such name, and "This file is not saved." that
  // the name is fine but nothing is there. The bare .glb belongs to the first kind, because its
  // stem is empty.
  const std::vector<Case> cases = {
      {"motion/m/music", 200, "audio/wav", kWav},
      {"motion/m/video.mp4", 200, "video/mp4", kMp4},
      {"motion/m/voice", 200, "application/octet-stream", "no known audio type here"},
      {"models/p/preview.png", 200, "image/png", kPng},
      {"models/p/part-1.glb", 200, "model/gltf-binary", "glTF part one"},
      {"models/p/part-2.glb", 404, "This file is not saved.", ""},
      {"models/p/dir.glb", 404, "This file is not saved.", ""},
      {"models/p/model.glb", 404, "This file is not saved.", ""},
      {"models/p/video.mp4", 404, "Unknown file.", ""},
      {"motion/m/audio.mp3", 404, "Unknown file.", ""},
      {"designs/p/part-1.glb", 404, "Unknown file.", ""},
      {"models/p/.glb", 404, "Unknown file.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply r = get(c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-type"), c.type);
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(error_message(r), c.type);
    }
  }
}

TEST_F(CreationsTest, AFileNeedsItsRecord) {
  HttpReply before = upload("designs/late/preview.png", kPng);
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(error_message(before), "Save the record first.");
  EXPECT_EQ(changes(), 0u);
  ASSERT_EQ(save_record("designs", "late").status, 200);
  EXPECT_EQ(upload("designs/late/preview.png", kPng).status, 200);
  // One event for the record and one for the file; the refused upload before them raised none.
  EXPECT_EQ(changes(), 2u);
  EXPECT_EQ(json::parse(get("designs").body)["items"][0]["hasPreview"], true);
  // A record folder in place of the record is no record.
  fs::create_directories(folder("designs") / "dir.json");
  EXPECT_EQ(error_message(upload("designs/dir/preview.png", kPng)), "Save the record first.");
}

TEST_F(CreationsTest, SizeLimitsAreInclusivePerType) {
  struct Case {
    std::string collection;
    std::string name;
    std::string head;
    std::size_t limit;
    std::string disk;
  };
  // The limits are 64 MiB for GLB and PNG, 40 MiB for audio and 256 MiB for MP4, written out as
  // numbers so that a changed constant in the engine shows up here.
  const std::vector<Case> cases = {
      {"models", "model.glb", "glTF", 67'108'864, "glb"}, {"designs", "preview.png", kPng, 67'108'864, "png"},
      {"motion", "music", kWav, 41'943'040, "music"},     {"voices", "audio.mp3", kMp3, 41'943'040, "mp3"},
      {"motion", "video.mp4", kMp4, 268'435'456, "mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection + "/" + c.name);
    ASSERT_EQ(save_record(c.collection, "s").status, 200);
    const std::string path = c.collection + "/s/" + c.name;
    // The oversized upload goes first. At that point no earlier file exists, so finding none
    // afterwards proves that nothing of it was kept.
    HttpReply over = stream_upload(path, c.head, c.limit + 1);
    EXPECT_EQ(over.status, 413) << over.body;
    EXPECT_EQ(error_message(over), "The file is empty or too large.");
    EXPECT_FALSE(fs::exists(folder(c.collection) / ("s." + c.disk)));
    HttpReply exact = stream_upload(path, c.head, c.limit);
    EXPECT_EQ(exact.status, 200) << exact.body;
    const fs::path stored = folder(c.collection) / ("s." + c.disk);
    EXPECT_EQ(fs::file_size(stored), c.limit);
    // Reads back just the leading bytes. Together with the size above this avoids loading up to
    // 256 MiB into memory.
    std::ifstream in(stored, std::ios::binary);
    std::string head(c.head.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(temps(folder(c.collection)), std::vector<std::string>{});
  }
  // Refused on its declared length before a byte of it is sent.
  testing::Connection conn(engine_.port());
  conn.send(upload_head("motion/s/video.mp4", {{"Content-Length", std::to_string(kFileBodyLimit + 1)}}));
  auto refused = conn.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  // The announced body was not sent, so the connection cannot be reused: the server could not tell
  // its bytes from a next request.
  EXPECT_EQ(refused->header("connection"), "close");
}

// ---- streamed uploads --------------------------------------------------------

TEST_F(CreationsTest, AClientThatStopsHalfWayLeavesTheOldFile) {
  ASSERT_EQ(save_record("motion", "h").status, 200);
  // Longer than kMp4 alone and with its own ending, so that the old file can be told from the
  // start of the new one.
  const std::string old = kMp4 + "the old video";
  ASSERT_EQ(upload("motion/h/video.mp4", old).status, 200);
  {
    testing::Connection conn(engine_.port());
    // Announces 8 MiB, of which 3 MiB are sent. The connection closes at the end of this block,
    // with the upload still incomplete.
    conn.send(upload_head("motion/h/video.mp4", {{"Content-Length", std::to_string(8 << 20)}}));
    ASSERT_TRUE(send_body(conn, kMp4, 3 << 20));
    // The bytes are on their way to a temporary file when the client goes.
    ASSERT_TRUE(temps_become(folder("motion"), true, 10s));
  }
  // The server notices the lost client in its own time, so the cleanup is waited for and not
  // checked at once.
  EXPECT_TRUE(temps_become(folder("motion"), false, 10s)) << ::testing::PrintToString(temps(folder("motion")));
  EXPECT_EQ(testing::slurp(folder("motion") / "h.mp4"), old);
  EXPECT_EQ(get("motion/h/video.mp4").body, old);
}

TEST_F(CreationsTest, OverlappingUploadsOfOneFileLeaveOneWhole) {
  ASSERT_EQ(save_record("motion", "o").status, 200);
  // Both bodies have the same length and start but a different filler letter, so a mixture of the
  // two would equal neither.
  const std::vector<std::string> bodies = {kMp4 + std::string(3 << 20, 'a'), kMp4 + std::string(3 << 20, 'b')};
  std::vector<testing::Connection> conns;
  for (const std::string& body : bodies) {
    conns.emplace_back(engine_.port());
    conns.back().send(upload_head("motion/o/video.mp4", {{"Content-Length", std::to_string(body.size())}}));
  }
  // Each upload's halves in turn, so both temporary files are open at once.
  const std::size_t half = bodies[0].size() / 2;
  // Neither upload is complete after this loop, so both are still in progress when the second
  // halves follow.
  for (std::size_t i = 0; i < bodies.size(); ++i) ASSERT_TRUE(conns[i].send(bodies[i].substr(0, half), 30s));
  ASSERT_TRUE(temps_become(folder("motion"), true, 10s));
  for (std::size_t i = 0; i < bodies.size(); ++i) ASSERT_TRUE(conns[i].send(bodies[i].substr(half), 30s));
  for (testing::Connection& conn : conns) {
    auto r = conn.read_reply(false, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  const std::string stored = testing::slurp(folder("motion") / "o.mp4");
  // Either upload may finish last, so both results are right as long as the file is one body
  // whole.
  EXPECT_TRUE(stored == bodies[0] || stored == bodies[1]) << stored.size() << " bytes";
  EXPECT_EQ(temps(folder("motion")), std::vector<std::string>{});
  // One event for the record and one for each of the two uploads.
  EXPECT_EQ(changes(), 3u);
}

TEST_F(CreationsTest, AChunkedUploadIsStored) {
  ASSERT_EQ(save_record("designs", "k").status, 200);
  std::string png = kPng;
  // Running numbers make the content vary along the file, so a lost, doubled or swapped piece
  // would show in the final comparison.
  for (int i = 0; png.size() < 3'000'000; ++i) png += std::to_string(i);
  testing::Connection conn(engine_.port());
  conn.send(upload_head("designs/k/preview.png", {{"Transfer-Encoding", "chunked"}}));
  // Pieces of odd sizes, the first shorter than the type test needs.
  const std::size_t firsts[] = {2, 9};
  for (std::size_t i = 0, at = 0; at < png.size(); ++i) {
    // The first chunk has 2 bytes and the second 9, which splits the four-byte PNG start between
    // them. Later chunks have 70001 bytes, and the last has whatever is left.
    std::size_t n = std::min(i < 2 ? firsts[i] : std::size_t{70'001}, png.size() - at);
    std::ostringstream line;
    // Chunk sizes are written in hexadecimal, as HTTP requires: 70001 goes out as 11171.
    line << std::hex << n << "\r\n";
    ASSERT_TRUE(conn.send(line.str() + png.substr(at, n) + "\r\n"));
    at += n;
  }
  // A chunk of size zero ends the body. Without it the server would go on waiting for more.
  ASSERT_TRUE(conn.send("0\r\n\r\n"));
  auto r = conn.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(testing::slurp(folder("designs") / "k.png"), png);
}

TEST_F(CreationsTest, FailingFirstBytesAreAnsweredWhileTheClientSends) {
  // With the record in place, a refusal must come from the name or the first bytes and not from a
  // missing record.
  ASSERT_EQ(save_record("voices", "f").status, 200);
  struct Case {
    std::string name;
    std::string first;
    int status;
    std::string message;
  };
  // The first two cases fail on their leading bytes. The last two send no body at all, so the name
  // alone must decide.
  const std::vector<Case> cases = {
      {"preview.png", "NOT A PNG, and more to come", 400, "The file is not a valid PNG, GLB or MP4."},
      {"audio.mp3", kWav, 400, "The file is not an MP3."},
      {"model.glb", "", 400, "The file is not a valid PNG, GLB or MP4."},  // never in this collection
      {"music", "", 404, "Unknown file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Connection conn(engine_.port());
    // Sixty-four MiB announced, a few bytes sent: the answer cannot wait for the rest.
    conn.send(upload_head("voices/f/" + c.name, {{"Content-Length", std::to_string(64 << 20)}}) + c.first);
    auto r = conn.read_reply(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(error_message(*r), c.message);
    EXPECT_EQ(r->header("connection"), "close");
    // The rest of the announced body will not come, so the server has to close the connection
    // itself and not wait for it.
    EXPECT_TRUE(conn.closed_within(5s));
  }
  EXPECT_EQ(temps(folder("voices")), std::vector<std::string>{});
  // The single event is the record's own save; the refused uploads add none.
  EXPECT_EQ(changes(), 1u);
}

}  // namespace
}  // namespace tessivar::creations_api
