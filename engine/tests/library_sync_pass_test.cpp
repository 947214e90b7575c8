/*
 * Runs single backup passes, and the repeating task around them, in a real test engine whose
 * sign-in, service and storage answers come from doubles. A test writes library items as files
 * under the home root, scripts the service's answers, runs a pass, then compares the stored
 * record, the published "library.sync" events, the requests received and the engine log. The
 * doubles outlive an engine restart, so the fixture notes how many requests they held at each
 * start and looks only at later ones. Pass tests set the time by hand, which lets them check retry
 * times to the millisecond. Rule tests call the pure functions directly, and task tests use real
 * waiting.
 */
#include "api/app_state.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "doubles/blob_double.hpp"
#include "doubles/identity_double.hpp"
#include "json/members.hpp"
#include "json/value.hpp"
#include "library/listing.hpp"
#include "library/store.hpp"
#include "library_sync/pass.hpp"
#include "library_sync/state.hpp"
#include "llm_events.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tessivar::library_sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using doubles::BackendAnswer;
using doubles::ReceivedRequest;
using library::ItemKind;
using testing::run_on;
using testing::ScopedEnv;
using testing::TestEngine;
using testing::TestEngineOptions;

// The identity double and the engine's auth options are both given this id, so a change here
// reaches both sides.
constexpr const char* kPassClient = "test-client";
// Milliseconds, and the fake clock's value after each start(). Retry times are written relative to
// it, so kNow + 60'000 is one minute later.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr auto kPassServiceLimit = std::chrono::milliseconds(2000);
// Expected both when the usage answer names no limitBytes and when an upload is refused with
// quota_exceeded.
constexpr const char* kFull = "Your cloud backup is full. Free up space or upgrade your plan.";
// These are in the "METHOD target" form that service_seen() and blob_seen() build, so whole
// request sequences compare as lists of strings.
constexpr const char* kUsage = "GET /library-storage/usage";
constexpr const char* kObjects = "GET /library-storage/objects";
constexpr const char* kUpload = "POST /library-storage/uploads";
// The obj-1 in the path is the id that upload_ok() hands out; the two must change together.
constexpr const char* kCommit = "POST /library-storage/uploads/obj-1/commit";
constexpr const char* kFilePut = "PUT /c/file?sig=s";
constexpr const char* kPreviewPut = "PUT /c/preview?sig=s";
// Motion and voice are absent because plan_kind() turns them into "video" and "file" before the
// plan is consulted.
constexpr const char* kAllKinds = R"(["image","video","brand","app","file","design","model"])";

// The argument is spliced in as finished JSON members, without braces or a trailing comma. The 100
// used bytes are the base for the running totals 1100 and 4100 checked further down.
std::string usage_body(const std::string& members) { return R"({"usedBytes":100,"plan":"Plus",)" + members + "}"; }
// The 5,000,000 byte object limit has to stay above the brand documents of a little over 2 MiB, or
// the preview case would lose those items before any preview is considered.
const std::string kPlenty =
    usage_body(std::string(R"("limitBytes":1000000000,"maxObjectBytes":5000000,"kinds":)") + kAllKinds);

// One library item as its files under the home root. The listing shows
// items in the order they are added.
struct ItemSpec {
  std::string kind;  // "image", "video", "brand", "motion" or "voice"
  std::string key;
  // add() ignores this for a brand, whose file is as long as its JSON document turns out to be.
  std::size_t size = 100;   // the item's own file; a brand's is its document
  std::size_t preview = 0;  // a video's poster file, a brand's inline SVG; 0: none
};

// Used both when writing an item and when checking its title in events and requests, so the two
// cannot drift apart.
std::string title_of(const ItemSpec& s) { return "Title " + s.key; }

// The values step by 7 and wrap within a byte, so the pattern repeats after 256 bytes. The result
// depends only on n and seed: 'a' gives 97, 104, 111 and so on, and n = 0 gives an empty file.
std::string bytes_of(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = char(seed + i * 7);
  return out;
}

// An SVG of exactly n bytes.
std::string svg_of(std::size_t n) {
  std::string svg = "<svg>";
  // The opening tag has 5 characters and the closing tag 6, which leaves n - 11 for the filler. n
  // must be at least 11, since the subtraction is unsigned.
  svg += std::string(n - 11, 'x');
  svg += "</svg>";
  return svg;
}

// Works out the expected digest from the bytes on disk, independently of what the pass announced.
std::string hex_sha256(const std::string& bytes) { return crypto::hex(crypto::sha256(bytes)); }

// Holds the doubles, the engine and the fake clock, with helpers to fill the library and to read
// back what a pass did. start() can be called again within one test, and the table test does so
// for each case.
class BackupPassTest : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  // A fresh engine on a fresh home, the backup switched on, the doubles
  // scripted for a plan that takes everything.
  void start(bool signed_in) {
    // A fatal assertion returns from the function it stands in and needs a void return type, which
    // is why start() returns nothing.
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    // The old engine is gone before the new one is built. Assigning straight over the pointer
    // would construct the second while the first still lived.
    engine_.reset();
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kPassClient);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
    if (signed_in) ASSERT_TRUE(engine_->sign_in(hub_));
    // A fresh record has to be switched on first; with enabled false a pass sends no request and
    // publishes no event, as the "switched off" case shows.
    edit([](BackupRecord& r) { r.enabled = true; });
    // Short for the case that outwaits it, long enough that a loaded
    // machine's loopback answers stay inside it.
    store().set_service_limit(kPassServiceLimit);
    // The doubles keep their history across engines, and signing in happens before this point.
    // Everything up to these two counts is skipped by service_requests() and blob_requests().
    served_ = backend_.received_under("/library-storage").size();
    blobbed_ = blob_.received().size();
    // Restarts the time stamps at minute 59, so the first item of each case is again the newest.
    added_ = 0;
    now_ = kNow;
    blob_.set_status(201);
    // Removes a hook left by an earlier case, which could otherwise switch the backup off in the
    // middle of this one.
    blob_.on_received(nullptr);
    // An empty object list means nothing is backed up yet, so each eligible item needs an upload.
    // A test changes one route afterwards with set_answer(), which must therefore come after
    // start().
    script({200, kPlenty}, {200, R"({"objects":[]})"}, upload_ok(), {201, "{}"});
  }

  // The answers are given in the order a pass asks for them: usage, object list, upload, commit.
  void script(BackendAnswer usage, BackendAnswer objects, BackendAnswer upload, BackendAnswer commit) {
    backend_.set_answer("GET", "/library-storage/usage", std::move(usage));
    backend_.set_answer("GET", "/library-storage/objects", std::move(objects));
    backend_.set_answer("POST", "/library-storage/uploads", std::move(upload));
    backend_.set_answer("POST", "/library-storage/uploads/obj-1/commit", std::move(commit));
  }

  std::string blob_url(const char* path) { return blob_.url(path); }
  BackendAnswer upload_ok() {
    // Each upload gets the same id and both addresses, even when the item has no preview. That is
    // why two items end up with obj-1, and why a lone file PUT shows that the pass itself decided
    // against sending a preview.
    return {200,
            nlohmann::json{
                {"object", {{"id", "obj-1"}}},
                {"upload", {{"fileUrl", blob_url("/c/file?sig=s")}, {"previewUrl", blob_url("/c/preview?sig=s")}}}}
                .dump()};
  }

  // Refers into the current engine's state, so a reference kept across start() would dangle.
  library_sync::BackupStore& store() { return *engine_->state().library_sync; }
  // A snapshot: later passes and edits do not change a record already taken.
  BackupRecord record() { return store().copy(); }
  // Changes the record in place through the store. The storage hook also uses it, to flip the
  // switch while a pass is running.
  void edit(const std::function<void(BackupRecord&)>& f) { store().with(f); }

  // Takes a path relative to the home root and returns the full one, so a test can read or alter
  // the same file later.
  fs::path put(const std::string& relative, const std::string& bytes) {
    fs::path file = paths::home_root() / relative;
    testing::put(file, bytes);
    return file;
  }
  // The item's own file.
  fs::path add(const ItemSpec& s) {
    // Newest first in the listing: each item a minute older than the last.
    char stamp[32];
    // Counts down from 59: the first item gets 00:59, the second 00:58. This allows 60 items per
    // start() before the minute would go negative.
    std::snprintf(stamp, sizeof stamp, "2024-01-01T00:%02d:00Z", 59 - added_++);
    nlohmann::json record = {{"id", s.key}, {"message", title_of(s)}, {"title", title_of(s)}, {"createdAt", stamp}};
    // The first letter of the key seeds the content, so items "a" and "b" have different bytes and
    // digests.
    const std::string body = bytes_of(s.size, s.key[0]);
    fs::path file;
    if (s.kind == "image") {
      // The JSON record and the media file share a stem in one folder; videos, motion and voices
      // are laid out the same way.
      put("images/d/" + s.key + ".json", record.dump());
      file = put("images/d/" + s.key + ".png", body);
    } else if (s.kind == "video") {
      put("videos/d/" + s.key + ".json", record.dump());
      file = put("videos/d/" + s.key + ".mp4", body);
      // The poster is the PNG beside the video with the same stem. Without it the video is
      // announced with a null preview.
      if (s.preview > 0) put("videos/d/" + s.key + ".png", bytes_of(s.preview, 'p'));
    } else if (s.kind == "brand") {
      nlohmann::json doc = {{"id", s.key}, {"name", title_of(s)}, {"createdAt", stamp}};
      // A brand's picture sits inside its document, so a larger preview also makes the uploaded
      // file larger.
      if (s.preview > 0) doc["logo"] = {{"kind", "svg"}, {"svg", svg_of(s.preview)}};
      file = put("design-systems/" + s.key + ".json", doc.dump());
    } else if (s.kind == "motion") {
      put("pallex/motion/" + s.key + ".json", record.dump());
      file = put("pallex/motion/" + s.key + ".mp4", body);
    } else if (s.kind == "voice") {
      put("pallex/voices/" + s.key + ".json", record.dump());
      file = put("pallex/voices/" + s.key + ".mp3", body);
    }
    // Makes the next listing read the disk again. Without it, an item added after a listing was
    // cached could be missing from the pass.
    library::invalidate_cache(*engine_->state().library);
    return file;
  }

  void pass() {
    // The clock reads now_ at each call, so a test moves time between passes by assigning to it.
    WallClock clock = [this] { return now_.load(); };
    // The tests read the record and the request lists straight after this call, so they depend on
    // the pass having finished when run_on() returns.
    run_on(engine_->executor(), run_pass(engine_->state(), clock));
  }

  // What the service and the storage received since the engine started.
  std::vector<ReceivedRequest> service_requests() {
    auto all = backend_.received_under("/library-storage");
    // Cuts off the requests counted at start(). With served_ at 4 and 9 requests in all, the last
    // 5 are returned.
    return {all.begin() + std::ptrdiff_t(served_), all.end()};
  }
  // Keeps arrival order, so a comparison checks the sequence of steps as well as their number.
  std::vector<std::string> service_seen() {
    std::vector<std::string> out;
    for (const auto& r : service_requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::vector<ReceivedRequest> blob_requests() {
    auto all = blob_.received();
    return {all.begin() + std::ptrdiff_t(blobbed_), all.end()};
  }
  std::vector<std::string> blob_seen() {
    std::vector<std::string> out;
    for (const auto& r : blob_requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::vector<nlohmann::json> upload_bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& r : service_requests()) {
      // Compares the whole target, so commit requests, whose path begins the same way, are left
      // out.
      if (r.method + " " + r.target != kUpload) continue;
      auto body = json::parse(r.body);
      // A body that does not parse becomes null instead of being dropped, which keeps one entry
      // per upload request.
      out.push_back(body ? *body : nlohmann::json());
    }
    return out;
  }

  // The backup's lines of the engine log, without their time stamps.
  std::vector<std::string> backup_log() {
    fs::path file = paths::logs_dir() / "engine.log";
    std::vector<std::string> out;
    // A missing log counts as no lines, which is what most outcomes expect.
    if (!fs::exists(file)) return out;
    std::istringstream lines(testing::slurp(file));
    for (std::string line; std::getline(lines, line);) {
      // The time stamp ends at the first space. The prefix compared after it is 16 characters
      // long, and that number must follow any change to the text.
      auto space = line.find(' ');
      if (space != std::string::npos && line.compare(space + 1, 16, "library backup: ") == 0)
        out.push_back(line.substr(space + 1));
    }
    return out;
  }

  // Declaration order matters here. ca_ reads identity_'s file while it is constructed, and
  // members are destroyed in reverse, so the engine goes away before the environment variable and
  // the doubles it talks to.
  doubles::IdentityDouble identity_{kPassClient};
  doubles::BackendDouble backend_;
  doubles::BlobDouble blob_;
  // Names the test CA for the fixture's whole life, so it is in place before any engine starts.
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_;
  std::size_t served_ = 0, blobbed_ = 0;
  int added_ = 0;
  // Atomic because the pass reads it through the clock on the engine's executor while the test's
  // own thread sets it.
  std::atomic<std::uint64_t> now_{kNow};
};

// ---- one pass, from the doubles' script and the library to the status -------

TEST_F(BackupPassTest, PassOutcomes) {
  // The defaults describe a pass that left no trace, so a case spells out only what differs from
  // that.
  struct Expect {
    // An empty state is the one a fresh record has. It stays when the backup is off, and also when
    // the object list fails: the usage answer alone publishes nothing.
    std::string state;
    std::optional<std::string> message;  // a prefix when `message_prefix`
    std::uint64_t waiting = 0, failed = 0, backed_up = 0;
    bool synced = false;  // lastSyncAt is the clock's
    // A finished pass with n upload attempts publishes 2n + 3 events: the plan, a title and new
    // counts per item, the idle status, and the fresh usage. One item gives 5, two give 7, three
    // give 9. With nothing to upload there are 2, as the usage is not read again.
    std::size_t events = 0;  // "library.sync"
    std::vector<std::string> service;
    std::vector<std::string> blob;
    std::map<std::string, std::string> failures;  // item id -> message
    std::vector<std::string> logs;
    // Held as compact JSON text. A missing member reads as "null" too, because member_or_null()
    // fills it in.
    std::vector<std::string> previews;  // each upload request's "preview"
    bool message_prefix = false;
  };
  // One scenario: what is in the library, how the doubles answer, what the record held before, and
  // the expected result. Designated initialisers must follow the declaration order below.
  struct Case {
    const char* what;
    std::vector<ItemSpec> items;
    std::string usage = kPlenty;
    std::optional<BackendAnswer> answer;  // for the one request the case is about
    // Must be one of the four route names whenever answer is set; the lookup throws for anything
    // else.
    std::string answered;                 // "usage", "objects", "upload", "commit"
    Expect expect;
    bool signed_in = true;
    bool enabled = true;
    int blob_status = 201;
    // Failure records present before the pass, as message, retry time and attempts. Several cases
    // seed "Old." for an item the plan or the disk rules out and expect no failures afterwards: a
    // pass drops the records of items that are no longer candidates.
    std::map<std::string, BackupFailure> failures = {};
    // Runs after the items and answers are set up but before the event subscription, so nothing it
    // causes directly is counted.
    std::function<void()> before_pass = nullptr;
  };
  const std::string refused = "The upload failed (upload_refused). It is tried again later.";
  const std::string incomplete = "The file did not finish uploading. It is tried again later.";
  // The closing usage request follows any pass that tried an upload and ran to its end, whether
  // the item succeeded or not.
  const std::vector<std::string> one_upload = {kUsage, kObjects, kUpload, kCommit, kUsage};
  // The sequence when an item fails before its commit. It fits both a refused upload request and a
  // refused file PUT; the storage list tells them apart.
  const std::vector<std::string> before_file = {kUsage, kObjects, kUpload, kUsage};
  const ItemSpec a{"image", "a"}, b{"image", "b"};
  // The one item "image:a" failed: recorded, logged, and the pass finished.
  auto failed_a = [](std::string message, const std::string& error, std::vector<std::string> service,
                     std::vector<std::string> blob) {
    // A failed item does not fail the pass: the state is idle, the sync time is set, and there are
    // 5 events just as for a success. The first failure waits one minute.
    return Expect{.state = "idle",
                  .failed = 1,
                  .synced = true,
                  .events = 5,
                  .service = std::move(service),
                  .blob = std::move(blob),
                  .failures = {{"image:a", std::move(message)}},
                  .logs = {"library backup: image:a failed: " + error + " (attempt 1, next in 1 min)"},
                  .previews = {"null"}};
  };
  // Two endings are easy to mix up. An ordinary refusal marks its item as failed and the pass goes
  // on, while quota_exceeded stops the pass at once: both items stay waiting, no failure is
  // recorded, the sync time is not set and the usage is not read again.
  const std::vector<Case> cases = {
      {.what = "switched off", .items = {a}, .expect = {.state = ""}, .enabled = false},
      {.what = "signed out",
       .items = {a},
       .expect = {.state = "signed_out", .message = "Sign in to back up your library.", .events = 1},
       .signed_in = false},
      {.what = "usage 503",
       .items = {a},
       .answer = BackendAnswer{503, "<html>down</html>", "text/html"},
       .answered = "usage",
       .expect = {.state = "unavailable",
                  .message = "Cloud backup is not available right now.",
                  .events = 1,
                  .service = {kUsage}}},
      {.what = "usage 500",
       .items = {a},
       .answer = BackendAnswer{500, "{}"},
       .answered = "usage",
       .expect = {.state = "error", .message = "Cloud backup failed (HTTP 500).", .events = 1, .service = {kUsage}}},
      {.what = "usage unreachable",
       .items = {a},
       .answer = BackendAnswer{200, "{}", "application/json", 2 * kPassServiceLimit},
       .answered = "usage",
       .expect = {.state = "error",
                  .message = "Could not reach Tessivar: ",
                  .events = 1,
                  .service = {kUsage},
                  .message_prefix = true}},
      {.what = "object list 500",
       .items = {a},
       .answer = BackendAnswer{500, "{}"},
       .answered = "objects",
       .expect = {.state = "", .service = {kUsage, kObjects}}},
      {.what = "usage without maxObjectBytes",
       .items = {a},
       .usage = usage_body(std::string(R"("limitBytes":1000000000,"kinds":)") + kAllKinds),
       .expect = {.state = "idle", .synced = true, .events = 2, .service = {kUsage, kObjects}},
       .failures = {{"image:a", {"Old.", 1, 1}}}},
      {.what = "usage without kinds",
       .items = {a},
       .usage = usage_body(R"("limitBytes":1000000000,"maxObjectBytes":5000000)"),
       .expect = {.state = "idle", .synced = true, .events = 2, .service = {kUsage, kObjects}},
       .failures = {{"image:a", {"Old.", 1, 1}}}},
      {.what = "usage without limitBytes",
       .items = {a, b},
       .usage = usage_body(std::string(R"("maxObjectBytes":5000000,"kinds":)") + kAllKinds),
       .expect = {.state = "full", .message = kFull, .waiting = 2, .events = 2, .service = {kUsage, kObjects}}},
      {.what = "motion backs up as video, voice as file, an image not at all",
       .items = {{"motion", "m"}, {"voice", "v"}, {"image", "i"}},
       .usage = usage_body(R"("limitBytes":1000000000,"maxObjectBytes":5000000,"kinds":["video","file",7])"),
       .expect = {.state = "idle",
                  .backed_up = 2,
                  .synced = true,
                  .events = 7,
                  .service = {kUsage, kObjects, kUpload, kCommit, kUpload, kCommit, kUsage},
                  .blob = {kFilePut, kFilePut},
                  .previews = {"null", "null"}},
       .failures = {{"image:i", {"Old.", 1, 1}}}},
      {.what = "sizes 0, exactly maxObjectBytes and one byte more",
       .items = {{"image", "zero", 0}, {"image", "exact", 5000}, {"image", "over", 5001}},
       .usage = usage_body(std::string(R"("limitBytes":1000000000,"maxObjectBytes":5000,"kinds":)") + kAllKinds),
       .expect = {.state = "idle",
                  .backed_up = 1,
                  .synced = true,
                  .events = 5,
                  .service = one_upload,
                  .blob = {kFilePut},
                  .previews = {"null"}}},
      {.what = "a folder and a broken link where the listing saw files",
       .items = {{"image", "dir"}, {"image", "gone"}, a},
       .expect = {.state = "idle",
                  .backed_up = 1,
                  .synced = true,
                  .events = 5,
                  .service = one_upload,
                  .blob = {kFilePut},
                  .previews = {"null"}},
       .failures = {{"image:dir", {"Old.", 1, 1}}, {"image:gone", {"Old.", 1, 1}}},
       .before_pass =
           [this] {
             // Listed while they were files; the cached listing still names them.
             (void)library::list_items(*engine_->state().library);
             // The cache is deliberately not invalidated after these changes. The pass still gets
             // "dir" and "gone" from the listing and has to leave them out by what it finds on
             // disk, without recording a failure.
             fs::path dir = paths::home_root() / "images/d/dir.png";
             fs::remove(dir);
             fs::create_directory(dir);
             fs::path gone = paths::home_root() / "images/d/gone.png";
             fs::remove(gone);
             // The target is never created, so the entry exists by name but leads to no file.
             fs::create_symlink(paths::home_root() / "nowhere.png", gone);
           }},
      {.what = "a record due 1 ms after now waits, one due now goes",
       .items = {{"image", "later"}, {"image", "due"}},
       .expect = {.state = "idle",
                  .failed = 1,
                  .backed_up = 1,
                  .synced = true,
                  .events = 5,
                  .service = one_upload,
                  .blob = {kFilePut},
                  .failures = {{"image:later", "Later."}},
                  .previews = {"null"}},
       .failures = {{"image:later", {"Later.", kNow + 1, 2}}, {"image:due", {"Due.", kNow, 3}}}},
      {.what = "brand previews of 2 MiB and one byte more, a video's poster",
       .items = {{"brand", "fits", 0, 2'097'152}, {"brand", "over", 0, 2'097'153}, {"video", "clip", 300, 40}},
       .expect = {.state = "idle",
                  .backed_up = 3,
                  .synced = true,
                  .events = 9,
                  .service = {kUsage, kObjects, kUpload, kCommit, kUpload, kCommit, kUpload, kCommit, kUsage},
                  .blob = {kFilePut, kPreviewPut, kFilePut, kFilePut, kPreviewPut},
                  .previews = {R"({"size":2097152})", "null", R"({"size":40})"}}},
      {.what = "upload reply without an object id",
       .items = {a},
       .answer = BackendAnswer{200, R"({"object":{"id":7},"upload":{"fileUrl":"http://127.0.0.1:9/f"}})"},
       .answered = "upload",
       .expect = failed_a(refused, "upload_refused", before_file, {})},
      {.what = "upload reply without a file address",
       .items = {a},
       .answer = BackendAnswer{201, R"({"object":{"id":"obj-1"},"upload":{"previewUrl":"http://127.0.0.1:9/p"}})"},
       .answered = "upload",
       .expect = failed_a(refused, "upload_refused", before_file, {})},
      {.what = "403 kind_not_in_plan",
       .items = {a},
       .answer = BackendAnswer{403, R"({"error":"kind_not_in_plan"})"},
       .answered = "upload",
       .expect = failed_a("Your plan does not back up this kind of item.", "kind_not_in_plan", before_file, {})},
      {.what = "403 quota_exceeded ends the pass as full",
       .items = {a, b},
       .answer = BackendAnswer{403, R"({"message":{"error":"quota_exceeded"}})"},
       .answered = "upload",
       .expect = {.state = "full",
                  .message = kFull,
                  .waiting = 2,
                  .events = 3,
                  .service = {kUsage, kObjects, kUpload},
                  .previews = {"null"}}},
      {.what = "commit 500 without a body",
       .items = {a},
       .answer = BackendAnswer{500, "", ""},
       .answered = "commit",
       .expect = failed_a(incomplete, "upload_incomplete", one_upload, {kFilePut})},
      {.what = "the storage refuses the file",
       .items = {a},
       .expect = failed_a("Upload failed (HTTP 500).", "Upload failed (HTTP 500).", before_file, {kFilePut}),
       .blob_status = 500},
      {.what = "switched off between two items",
       .items = {a, b},
       .expect = {.state = "idle",
                  .waiting = 1,
                  .backed_up = 1,
                  .synced = true,
                  .events = 5,
                  .service = one_upload,
                  .blob = {kFilePut},
                  .previews = {"null"}},
       .before_pass =
           [this] {
             // Fires while the first item's file is being received. That item is still committed
             // and the pass ends as idle with one item waiting, so the switch takes effect between
             // items and not in the middle of one.
             blob_.on_received([this](const ReceivedRequest&) { edit([](BackupRecord& r) { r.enabled = false; }); });
           }},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure message below, since all cases share the same
    // assertions.
    SCOPED_TRACE(c.what);
    start(c.signed_in);
    for (const ItemSpec& item : c.items) add(item);
    edit([&](BackupRecord& r) {
      r.enabled = c.enabled;
      // The table uses an ordered map and the record an unordered one, so the entries are copied
      // across by range.
      r.failures = std::unordered_map<std::string, BackupFailure>(c.failures.begin(), c.failures.end());
      // The count must equal the number of failure records; the same rule is checked again after
      // the pass.
      r.failed = r.failures.size();
    });
    // Has to follow start(), which scripts the generous plan, and precede the override below,
    // which may replace this very answer.
    backend_.set_answer("GET", "/library-storage/usage", {200, c.usage});
    if (c.answer) {
      const std::map<std::string, std::pair<const char*, const char*>> routes = {
          {"usage", {"GET", "/library-storage/usage"}},
          {"objects", {"GET", "/library-storage/objects"}},
          {"upload", {"POST", "/library-storage/uploads"}},
          {"commit", {"POST", "/library-storage/uploads/obj-1/commit"}},
      };
      auto [method, path] = routes.at(c.answered);
      backend_.set_answer(method, path, *c.answer);
    }
    blob_.set_status(c.blob_status);
    if (c.before_pass) c.before_pass();
    // Subscribed after all the preparation, so the count covers the pass and not the setup edits.
    auto sub = runtime::subscribe(engine_->state().events);
    pass();
    blob_.on_received(nullptr);

    const Expect& e = c.expect;
    BackupRecord r = record();
    EXPECT_EQ(r.state, e.state);
    // The unreachable case compares only the fixed opening, because the rest of the message is the
    // transport's own wording.
    if (e.message_prefix) {
      ASSERT_TRUE(r.message);
      EXPECT_TRUE(r.message->starts_with(*e.message)) << *r.message;
    } else {
      // Both sides are optional, so a case without a message also requires that none was stored.
      EXPECT_EQ(r.message, e.message);
    }
    // Holds for every outcome: no title may remain as the current upload once the pass is over.
    EXPECT_FALSE(r.current);
    EXPECT_EQ(r.waiting, e.waiting);
    EXPECT_EQ(r.failed, e.failed);
    EXPECT_EQ(r.failed, r.failures.size());
    EXPECT_EQ(r.backed_up, e.backed_up);
    // Each case has a fresh engine, so a value here can only come from this pass. Ending as full,
    // signed out or in error leaves it unset.
    EXPECT_EQ(r.last_sync_at, e.synced ? std::optional<std::uint64_t>(kNow) : std::nullopt);
    EXPECT_EQ(testing::events_of(sub, "library.sync").size(), e.events);
    EXPECT_EQ(service_seen(), e.service);
    EXPECT_EQ(blob_seen(), e.blob);
    std::map<std::string, std::string> failures;
    for (const auto& [id, f] : r.failures) failures[id] = f.message;
    EXPECT_EQ(failures, e.failures);
    EXPECT_EQ(backup_log(), e.logs);
    std::vector<std::string> previews;
    for (const auto& body : upload_bodies())
      previews.push_back(json::write_compact(json::member_or_null(body, "preview")));
    EXPECT_EQ(previews, e.previews);
    // Every new record holds the item back for the first delay.
    for (const auto& [id, f] : r.failures) {
      // Seeded records keep their own attempts and times, so only those created by this pass are
      // checked.
      if (c.failures.contains(id)) continue;
      EXPECT_EQ(f.attempts, 1u) << id;
      EXPECT_EQ(f.retry_at, kNow + 60'000) << id;
    }
  }
}

// ---- what goes over the wire, and the status after each step ----------------

TEST_F(BackupPassTest, EachItemIsAnnouncedTwiceAndThePassEndsIdleWithFreshUsage) {
  // The sizes drive the totals below: 100 + 1000 = 1100, then 1100 + 3000 = 4100. The 64 byte
  // poster is not added.
  const ItemSpec image{"image", "pic", 1000}, clip{"video", "clip", 3000, 64};
  fs::path image_file = add(image);
  fs::path clip_file = add(clip);
  const std::string poster = testing::slurp(paths::home_root() / "videos/d/clip.png");
  std::atomic<std::uint64_t> jobs_during_put{0};
  // Samples the job count while a file is on its way. It must be 1 then and 0 after the pass, so
  // the engine counts a running pass as one job however many files it sends.
  blob_.on_received([&](const ReceivedRequest&) { jobs_during_put = engine_->state().lifecycle->jobs(); });
  auto sub = runtime::subscribe(engine_->state().events);
  pass();

  std::vector<nlohmann::json> events = testing::events_of(sub, "library.sync");
  // Fatal, because the checks below index the list up to 6.
  ASSERT_EQ(events.size(), 7u);
  // at() throws for a missing key, so a field expected to be null must still be present in the
  // event.
  auto field = [&](std::size_t i, const char* key) { return events[i].at(key); };
  // Planned, then per item: its title while it uploads, the counts after it.
  EXPECT_EQ(field(0, "state"), "syncing");
  EXPECT_EQ(field(0, "waiting"), 2);
  EXPECT_EQ(field(0, "plan"), "Plus");
  EXPECT_EQ(field(0, "usedBytes"), 100);
  EXPECT_TRUE(field(0, "current").is_null());
  EXPECT_EQ(field(1, "current"), title_of(image));
  EXPECT_EQ(field(2, "waiting"), 1);
  EXPECT_EQ(field(2, "backedUp"), 1);
  // Added up by the pass from the file's size; the service has not been asked again at this point.
  EXPECT_EQ(field(2, "usedBytes"), 1100);
  EXPECT_EQ(field(3, "current"), title_of(clip));
  EXPECT_EQ(field(4, "waiting"), 0);
  EXPECT_EQ(field(4, "backedUp"), 2);
  EXPECT_EQ(field(4, "usedBytes"), 4100);
  EXPECT_EQ(field(5, "state"), "idle");
  EXPECT_TRUE(field(5, "current").is_null());
  EXPECT_TRUE(field(5, "message").is_null());
  EXPECT_EQ(field(5, "lastSyncAt"), kNow);
  // The double still answers 100, so the step down from 4100 shows that the final figure comes
  // from the service and not from the pass's own sum.
  EXPECT_EQ(field(6, "usedBytes"), 100);  // read again
  EXPECT_EQ(service_seen(), (std::vector<std::string>{kUsage, kObjects, kUpload, kCommit, kUpload, kCommit, kUsage}));
  EXPECT_EQ(jobs_during_put.load(), 1u);
  EXPECT_EQ(engine_->state().lifecycle->jobs(), 0u);
  EXPECT_EQ(record().object_ids,
            (std::unordered_map<std::string, std::string>{{"image:pic", "obj-1"}, {"video:clip", "obj-1"}}));

  // The upload requests, keys sorted, with the digest of each file's bytes.
  auto created = [](int minute) {
    // The stamp is text in the item's record but milliseconds on the wire. The base is midnight
    // UTC on 2024-01-01, so minute 59 gives 1704067200000 + 3,540,000 = 1704070740000.
    return nlohmann::json(std::uint64_t(1704067200000) + std::uint64_t(minute) * 60'000);
  };
  // By position: 0 is usage, 1 the object list, 2 and 3 the picture's upload and commit, 4 and 5
  // the video's, 6 the closing usage.
  auto requests = service_requests();
  const nlohmann::json expected_image = {{"itemKey", "image:pic"},
                                         {"meta", {{"createdAt", created(59)}, {"sourceApp", "pallex"}}},
                                         {"mime", "image/png"},
                                         {"preview", nullptr},
                                         {"sha256", hex_sha256(testing::slurp(image_file))},
                                         {"size", 1000},
                                         {"title", title_of(image)}};
  const nlohmann::json expected_clip = {{"itemKey", "video:clip"},
                                        {"meta", {{"createdAt", created(58)}, {"sourceApp", "pallex"}}},
                                        {"mime", "video/mp4"},
                                        {"preview", {{"size", 64}}},
                                        {"sha256", hex_sha256(testing::slurp(clip_file))},
                                        {"size", 3000},
                                        {"title", title_of(clip)}};
  // Compared as text, not as parsed JSON, so key order and spacing count as well. nlohmann::json
  // keeps object keys sorted.
  EXPECT_EQ(requests[2].body, json::write_compact(expected_image));
  EXPECT_EQ(requests[4].body, json::write_compact(expected_clip));
  // The commit names its object in the path alone and sends no body.
  EXPECT_EQ(requests[3].body, "");
  EXPECT_TRUE(requests[3].header("Authorization").starts_with("Bearer "));

  // The file as it is on disk with its own type, the poster as a picture.
  auto puts = blob_requests();
  // One PUT for the picture and two for the video, whose file goes before its poster.
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].header("Content-Type"), "image/png");
  // Compared inside EXPECT_TRUE, so a mismatch does not print the raw bytes.
  EXPECT_TRUE(puts[0].body == testing::slurp(image_file));
  EXPECT_EQ(puts[1].header("Content-Type"), "video/mp4");
  EXPECT_TRUE(puts[1].body == testing::slurp(clip_file));
  EXPECT_EQ(puts[2].target, "/c/preview?sig=s");
  EXPECT_EQ(puts[2].header("Content-Type"), "image/png");
  EXPECT_TRUE(puts[2].body == poster);
  // The bearer token goes to the service only; the storage addresses carry their own sig
  // parameter.
  for (const auto& put : puts) EXPECT_EQ(put.header("Authorization"), "");
  // The hook refers to a local variable of this test, so it is removed before that variable goes
  // out of scope.
  blob_.on_received(nullptr);
}

// A file that changes after it was hashed is never committed under the old
// digest: the item fails and a later pass sends it as it is then.
TEST_F(BackupPassTest, AFileChangedDuringItsUploadIsNotCommitted) {
  fs::path file = add({"image", "grows", 500});
  blob_.on_received([&](const ReceivedRequest& req) {
    // Alters the file once, on the file's own PUT. By then the upload request has already
    // announced the old digest.
    if (req.target != "/c/file?sig=s") return;
    // The temporary stream closes at the end of the statement, so the 10 extra bytes are on disk
    // before the hook returns.
    std::ofstream(file, std::ios::app) << "more bytes";
  });
  pass();
  blob_.on_received(nullptr);
  // No commit in the sequence: the change is noticed after the PUT and before the object would be
  // confirmed.
  EXPECT_EQ(service_seen(), (std::vector<std::string>{kUsage, kObjects, kUpload, kUsage}));
  BackupRecord r = record();
  ASSERT_EQ(r.failures.count("image:grows"), 1u);
  EXPECT_EQ(r.failures["image:grows"].message, "The file did not finish uploading. It is tried again later.");
  EXPECT_TRUE(r.object_ids.empty());
  EXPECT_EQ(
      backup_log(),
      (std::vector<std::string>{"library backup: image:grows failed: upload_incomplete (attempt 1, next in 1 min)"}));

  // Reaches the retry time exactly, which is enough for the item to be due. The listing is then
  // dropped so that the new size is read.
  now_ += 60'000;
  library::invalidate_cache(*engine_->state().library);
  pass();
  auto bodies = upload_bodies();
  // Covers both passes, so index 1 is the retry. Its size is 500 + 10 = 510.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["size"], 510);
  EXPECT_EQ(bodies[1]["sha256"], hex_sha256(testing::slurp(file)));
  EXPECT_TRUE(record().failures.empty());
  EXPECT_EQ(record().object_ids.at("image:grows"), "obj-1");
}

// ---- failures in a row ------------------------------------------------------

TEST_F(BackupPassTest, FailuresInARowDoubleTheDelayUpToSixHoursAndASuccessClearsTheRecord) {
  add({"image", "a"});
  // Stays in force for each pass until it is replaced below, so every attempt gets as far as the
  // commit and fails there.
  backend_.set_answer("POST", "/library-storage/uploads/obj-1/commit", {409, R"({"error":"busy_now"})"});
  // Minutes, doubling from 1. The tenth would be 512 and is cut to 360, which is six hours; the
  // eleventh stays there.
  const std::uint64_t delays[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 360, 360};
  std::vector<std::string> lines;
  for (std::uint32_t attempt = 1; attempt <= std::size(delays); ++attempt) {
    SCOPED_TRACE(attempt);
    pass();
    BackupRecord r = record();
    // Checked first because operator[] below would insert an empty record for a missing key.
    ASSERT_EQ(r.failures.count("image:a"), 1u);
    // Refers into the snapshot r, so the early pass further down does not alter the retry time
    // used after it.
    const BackupFailure& f = r.failures["image:a"];
    EXPECT_EQ(f.attempts, attempt);
    EXPECT_EQ(f.retry_at, now_ + delays[attempt - 1] * 60'000);
    EXPECT_EQ(f.message, "The upload failed (busy_now). It is tried again later.");
    lines.push_back("library backup: image:a failed: busy_now (attempt " + std::to_string(attempt) + ", next in " +
                    std::to_string(delays[attempt - 1]) + " min)");
    // A millisecond early the item waits; at its time it is tried.
    now_ = f.retry_at - 1;
    pass();
    // The early pass must not count as an attempt.
    EXPECT_EQ(record().failures["image:a"].attempts, attempt);
    now_ = f.retry_at;
  }
  // There were 22 passes but only 11 lines, since a pass that leaves the item waiting logs
  // nothing.
  EXPECT_EQ(backup_log(), lines);

  backend_.set_answer("POST", "/library-storage/uploads/obj-1/commit", {200, "{}"});
  // The clock already stands at the last retry time, so this pass tries the item at once.
  pass();
  BackupRecord r = record();
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.backed_up, 1u);
}

// ---- the rules --------------------------------------------------------------

TEST(BackupRules, PlanKindsMessagesAndDelays) {
  // Seven kinds keep their own name; Motion and Voice borrow "video" and "file", so a plan lists
  // them indirectly.
  const std::pair<ItemKind, const char*> kinds[] = {
      {ItemKind::Image, "image"}, {ItemKind::Video, "video"},  {ItemKind::Brand, "brand"},
      {ItemKind::App, "app"},     {ItemKind::File, "file"},    {ItemKind::Design, "design"},
      {ItemKind::Model, "model"}, {ItemKind::Motion, "video"}, {ItemKind::Voice, "file"},
  };
  for (auto [kind, plan] : kinds) EXPECT_EQ(plan_kind(kind), plan) << plan;

  // Known codes have their own text, and a readable error such as "No such file or directory" is
  // shown unchanged. Any other code, the empty one included, is wrapped in the general sentence.
  // Codes match by exact case, so "Invalid_Item" counts as unknown.
  const std::pair<const char*, const char*> messages[] = {
      {"invalid_item", "Tessivar did not accept this item. It is tried again later."},
      {"upload_incomplete", "The file did not finish uploading. It is tried again later."},
      {"kind_not_in_plan", "Your plan does not back up this kind of item."},
      {"object_too_large", "This file is larger than your plan allows for one item."},
      {"storage_unavailable", "Cloud backup is not available right now. It is tried again later."},
      {"upload_refused", "The upload failed (upload_refused). It is tried again later."},
      {"", "The upload failed (). It is tried again later."},
      {"Upload failed (HTTP 403).", "Upload failed (HTTP 403)."},
      {"No such file or directory", "No such file or directory"},
      {"Invalid_Item", "The upload failed (Invalid_Item). It is tried again later."},
  };
  for (auto [error, message] : messages) EXPECT_EQ(failure_message(error), message) << error;

  // Nine attempts give 2^8 = 256 minutes; from the tenth on the cap of 360 applies. The largest
  // count checks that the doubling does not overflow.
  const std::pair<std::uint32_t, std::uint64_t> delays[] = {{1, 1},    {2, 2},    {9, 256},
                                                            {10, 360}, {11, 360}, {UINT32_MAX, 360}};
  for (auto [attempts, minutes] : delays) EXPECT_EQ(retry_delay_minutes(attempts), minutes) << attempts;
}

TEST(BackupRules, OnlyVideoPostersAndBrandPicturesAreSentAsPreviews) {
  // One value for each form a preview can take: a file on disk, bytes held in memory, or none.
  const library::ItemPreview file = library::FilePreview{"image/png", "/p.png"};
  const library::ItemPreview bytes = library::InlinePreview{"<svg/>", "image/svg+xml"};
  const library::ItemPreview none = std::monostate{};
  struct Case {
    ItemKind kind;
    library::ItemPreview preview;
    bool sent;
  };
  // The item's own kind decides, not its plan kind: Motion counts as video for the plan, yet its
  // preview is not sent. A video sends only a file, a brand either form.
  const Case cases[] = {
      {ItemKind::Video, file, true},  {ItemKind::Video, bytes, false}, {ItemKind::Video, none, false},
      {ItemKind::Brand, file, true},  {ItemKind::Brand, bytes, true},  {ItemKind::Brand, none, false},
      {ItemKind::Image, file, false}, {ItemKind::Motion, file, false}, {ItemKind::File, file, false},
  };
  for (const Case& c : cases) {
    library::LibraryItem item;
    item.kind = c.kind;
    item.preview = c.preview;
    // The variant's index in the message tells which form of preview failed, as the kind alone
    // would not.
    EXPECT_EQ(sends_preview(item), c.sent) << library::kind_name(c.kind) << " " << c.preview.index();
  }
}

TEST(BackupRules, DueItemsKeepTheirOrder) {
  library::Items candidates(4);
  for (int i = 0; i < 4; ++i) candidates[std::size_t(i)].id = "image:" + std::to_string(i);
  // At time 1000, item 0 is due at 1001 and waits, while item 1 is due exactly then and goes. Item
  // 2 has no record and is due, and item 3 goes despite 9 attempts because only the time counts.
  std::unordered_map<std::string, BackupFailure> failures = {
      {"image:0", {"m", 1001, 1}}, {"image:1", {"m", 1000, 1}}, {"image:3", {"m", 0, 9}}};
  std::vector<std::string> due;
  for (const auto& item : due_items(candidates, failures, 1000)) due.push_back(item.id);
  EXPECT_EQ(due, (std::vector<std::string>{"image:1", "image:2", "image:3"}));
}

// Ids come from any app and errors from outside: one failure is one line,
// with nothing secret in it.
TEST(BackupRules, AFailureIsOneLogLineWhateverItsIdAndError) {
  // Line breaks in either text become visible escapes such as \x0a, so the id cannot begin a
  // second log line, and the token after "Bearer" is replaced. The last two arguments are the
  // attempt and the delay in minutes.
  EXPECT_EQ(failure_log_line("file:a\nlibrary backup: forged", "oops\r\nBearer abc.def", 3, 4),
            "library backup: file:a\\x0alibrary backup: forged failed: oops\\x0d\\x0aBearer [redacted] "
            "(attempt 3, next in 4 min)");
}

// ---- the task ---------------------------------------------------------------

class BackupTaskTest : public BackupPassTest {
 protected:
  using Clock = std::chrono::steady_clock;

  // Unlike pass(), this returns while the task is still running, so the tests have to poll for its
  // effects.
  void spawn(TaskTiming timing) {
    runtime::spawn(engine_->executor(), run_task(engine_->state_handle(), std::move(timing)), "library backup");
  }
  // Counts usage requests as passes. This holds only because these tests keep the library empty: a
  // pass that uploads something asks for the usage twice.
  std::size_t passes() { return backend_.received("/library-storage/usage").size() - usage_before_; }
  // When the n-th pass (from 1) asked for the usage, or nothing within the limit.
  std::optional<Clock::time_point> pass_started(std::size_t n, std::chrono::milliseconds limit = 5s) {
    // Polls every 2 ms, so the returned time is when the request was noticed, slightly after it
    // arrived.
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (passes() >= n) return Clock::now();
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // The pass has done its work: the status it published last is its finish.
  void wait_idle(std::uint64_t synced_before) {
    // Waits until the sync time differs from the given one, with 0 standing for none yet. After
    // 2500 rounds, at least 5 seconds, it gives up without failing the test.
    for (int i = 0; i < 2500 && record().last_sync_at.value_or(0) == synced_before; ++i)
      std::this_thread::sleep_for(2ms);
  }

  void SetUp() override {
    BackupPassTest::SetUp();
    // Read after the base setup, so the count starts from the engine this test will use.
    usage_before_ = backend_.received("/library-storage/usage").size();
  }
  std::size_t usage_before_ = 0;
};

TEST_F(BackupTaskTest, FirstPassAtOnceThenALibraryChangeAfterItsDelay) {
  auto spawned = Clock::now();
  // The regular interval is far beyond the test's length, so a second pass can only come from the
  // change event.
  spawn({.every = 60s, .after_change = 300ms});
  auto first = pass_started(1);
  ASSERT_TRUE(first);
  EXPECT_LT(*first - spawned, 1s);
  // The first pass must be over, so that the change arrives while the task is waiting.
  wait_idle(0);

  auto changed = Clock::now();
  // Only the event is published and no file is added, so the second pass has nothing to upload and
  // asks for the usage once.
  runtime::publish(engine_->state().events, "library.changed", nlohmann::json{{"id", "image:x"}});
  auto second = pass_started(2);
  ASSERT_TRUE(second);
  EXPECT_GE(*second - changed, 300ms);
  EXPECT_LT(*second - changed, 1300ms);
  // Leaves time for a surplus pass to show itself before the count is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(passes(), 2u);
  EXPECT_TRUE(record().last_sync_at);
}

TEST_F(BackupTaskTest, OtherEventsDoNotMoveTheDeadline) {
  const auto every = 1500ms;
  // With a change delay of 10 s, an event wrongly taken for a library change would push the second
  // pass past the 5 s that pass_started() waits.
  spawn({.every = every, .after_change = 10s});
  auto first = pass_started(1);
  ASSERT_TRUE(first);
  wait_idle(0);
  std::uint64_t synced = record().last_sync_at.value_or(0);
  std::this_thread::sleep_until(*first + 1250ms);
  runtime::publish(engine_->state().events, "darovo.flight", nlohmann::json::object());
  // The pass publishes this event itself, so a task that reacted to it would keep waking itself
  // up.
  runtime::publish(engine_->state().events, "library.sync", nlohmann::json::object());
  auto second = pass_started(2);
  ASSERT_TRUE(second);
  // 1.5 s after the first pass ended, not after the events.
  EXPECT_GE(*second - *first, every - 100ms);
  // The events came at about 1250 ms. Had they restarted the interval, the second pass would start
  // near 2750 ms, beyond this bound of 2200 ms.
  EXPECT_LT(*second - *first, every + 700ms);
  // Lets the second pass finish before the fixture takes the engine down.
  wait_idle(synced);
}

TEST_F(BackupTaskTest, WakeUpsDuringAPassGiveOneMorePass) {
  store().set_service_limit(5s);
  // The slow answer keeps the first pass open for 400 ms, long enough for the wake-ups to land
  // inside it.
  backend_.set_answer("GET", "/library-storage/usage", {200, kPlenty, "application/json", 400ms});
  // Both delays exceed the test's length, so each further pass must come from a wake-up.
  spawn({.every = 60s, .after_change = 10s});
  ASSERT_TRUE(pass_started(1));
  // The first pass now waits for its usage answer.
  for (int i = 0; i < 3; ++i) store().wake().notify_one();
  ASSERT_TRUE(pass_started(2));
  // Three times the 400 ms answer, so a third pass would have been counted by now if the three
  // wake-ups had not merged into one.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(passes(), 2u);
  // A wake-up while the task waits starts a pass at once.
  std::uint64_t synced = record().last_sync_at.value_or(0);
  store().wake().notify_one();
  // The 2 s limit is well below both delays, so only an immediate reaction to the wake-up passes.
  EXPECT_TRUE(pass_started(3, 2s));
  wait_idle(synced);
}

}  // namespace
}  // namespace tessivar::library_sync
