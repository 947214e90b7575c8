/*
 * Drives library backup through a running test engine whose identity, backend and blob services
 * are local doubles. A route test seeds the in-memory record with edit(), sets the backend's
 * answer for a method and path, posts as one of two clients, then compares the reply, the settings
 * file, the record, the published events and the wake-up. Further tests skip the routes and run
 * the service client and upload coroutines on the engine's executor. Events and wake-ups are used
 * up by reading them, so the order of those checks matters.
 */
#include "api/app_state.hpp"
#include "doubles/blob_double.hpp"
#include "doubles/identity_double.hpp"
#include "json/value.hpp"
#include "library_sync/service.hpp"
#include "library_sync/settings.hpp"
#include "library_sync/state.hpp"
#include "llm_events.hpp"
#include "paths/paths.hpp"
#include "runtime/notify.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tessivar::library_sync {
namespace {

using namespace std::chrono_literals;

// The service limit of the cases that outwait it: short, yet long enough
// that a loaded machine's loopback answers stay inside it.
constexpr auto kSyncServiceLimit = std::chrono::milliseconds(2000);
using doubles::BackendAnswer;
using testing::events_of;
using testing::HttpReply;
using testing::put;
using testing::RequestSpec;
using testing::run_on;
using testing::ScopedEnv;
using testing::slurp;
using testing::TestEngine;
using testing::TestEngineOptions;

// Goes both to the identity double and into the engine's auth settings, so one constant keeps the
// two equal.
constexpr const char* kClientId = "test-client";
constexpr const char* kHubOnly =
    R"({"error":{"code":"hub_only","message":"Manage cloud backup in Tessivar Hub > Library."}})";
// The status of an engine that has loaded no usable settings. Its state is the empty string, which
// differs from the "idle" that switching backup off leaves behind.
constexpr const char* kIdleStatus =
    R"({"enabled":false,"state":"","plan":null,"usedBytes":0,"limitBytes":0,"kinds":[],"maxObjectBytes":0,)"
    R"("backedUp":0,"waiting":0,"failed":0,"current":null,"message":null,"lastSyncAt":null})";

// Looked up anew on each call, so it follows the engine directory in force at that moment. The
// hooks handed to start() ignore their path argument and write here instead.
std::filesystem::path settings_path() { return paths::engine_dir() / library_sync::kSettingsFile; }

class LibrarySyncTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // A fresh engine; `before` writes files it reads at start.
  void start(std::function<void(const std::filesystem::path&)> before) {
    // A failed ASSERT leaves only start(), not its caller. From SetUp that is enough, because
    // gtest skips the test body after a fatal failure there.
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    // SetUp has already started one engine when a test calls start() itself. Without this reset
    // the new engine would be built while the old one still lived, since assignment destroys the
    // old one last. The doubles are kept; the client secrets below are fetched again for the new
    // engine.
    engine_.reset();
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kClientId);
    options.before_start = std::move(before);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
    app_ = engine_->add_client("shellet");
  }

  void sign_in() { testing::sign_in(*engine_, hub_); }
  library_sync::BackupStore& store() { return *engine_->state().library_sync; }
  BackupRecord record() { return store().copy(); }
  // Changes the record in memory only. Tests rely on this bringing no save, event or wake-up of
  // its own: SwitchEmptiesFailuresAndOffResetsTheCondition seeds while subscribed and still counts
  // just the two events of its posts.
  void edit(const std::function<void(BackupRecord&)>& f) { store().with(f); }
  // Taking the wake-up consumes it. RemoveItemAgainstTheService depends on that: its "500" row
  // expects false straight after rows that did wake, so a leftover wake-up would fail it.
  bool woken() { return store().wake().try_take(); }

  HttpReply post(const std::string& path, const std::string& body, const std::string& secret,
                 const char* type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers;
    // A null type sends no Content-Type header at all, which /now and /clear accept; that is a
    // different case from a wrong type, which gets 415.
    if (type != nullptr) headers.emplace_back("Content-Type", type);
    return engine_->call(RequestSpec{"POST", "/engine/v1/library/sync" + path, secret, headers, body, {}});
  }
  HttpReply post(const std::string& path, const std::string& body) { return post(path, body, hub_); }

  // What a subscription holds so far, by kind; reading takes it all.
  static std::map<std::string, std::vector<nlohmann::json>> drain(runtime::EventSubscription& sub) {
    // A kind that had no event is missing from the map. Callers look kinds up with operator[],
    // which adds an empty list, so size() then gives 0.
    std::map<std::string, std::vector<nlohmann::json>> out;
    while (auto next = sub.try_read()) {
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next)) out[e->kind].push_back(e->data);
    }
    return out;
  }

  // Counts only paths under /library-storage, so other requests that reach the same double do not
  // disturb the checks for zero.
  std::size_t storage_requests() { return backend_.received_under("/library-storage").size(); }

  void run(boost::asio::awaitable<void> task) { run_on(engine_->executor(), std::move(task)); }
  // A Result has no empty state, which the future of a spawned task needs.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The lambda captures nothing and takes the task as a parameter, because parameters move into
    // the coroutine's frame, while captures would stay in the lambda object and could be gone when
    // the coroutine resumes.
    auto held = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return *run_on(engine_->executor(), held(std::move(task)));
  }

  // The order of these members matters, as they are built from the top and destroyed from the
  // bottom. ca_ needs the file identity_ has made, and engine_ comes after the doubles and the
  // environment variable so that it is torn down before them.
  doubles::IdentityDouble identity_{kClientId};
  doubles::BackendDouble backend_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_, app_;
};

// ---- library-sync.json ----------------------------------------------------

// What each route leaves in the file, one after the other from a file that
// holds repeats, an unsorted list and an unknown key.
TEST_F(LibrarySyncTest, SettingsFileBytesAfterEachRoute) {
  start([](const std::filesystem::path&) {
    put(settings_path(), R"({"enabled": true, "other": 1, "excluded": ["b", "a", "b"]})");
  });
  sign_in();
  // Holds a double quote and a two-byte UTF-8 character: the file must escape the first and keep
  // the second as raw bytes, as `three` spells out.
  const std::string quoted = "q\"\xc3\xa9";
  edit([&](BackupRecord& r) {
    r.object_ids = {{"x", "obj-x"}, {quoted, "obj-q"}};
    r.backed_up = 2;
  });
  backend_.set_answer("DELETE", "/library-storage/objects/obj-x", {200, "{}"});
  backend_.set_answer("DELETE", "/library-storage/objects/obj-q", {404, "{}"});
  backend_.set_answer("DELETE", "/library-storage/objects", {200, "{}"});
  const std::string three = "[\"b\",\"q\\\"\xc3\xa9\",\"x\"]";
  struct Step {
    const char* path;
    std::string body;
    std::string file;
  };
  // The first step includes "c", which was never excluded, so the list gains or loses no id; the
  // save alone turns ["b","a","b"] into ["a","b"] and drops the key "other". Removing a cloud copy
  // adds its id to the excluded list, also for obj-q, where the service answers 404. /now leaves
  // the bytes as they are, and /clear empties the list and switches off.
  const Step steps[] = {
      {"/include", R"({"item":"c"})", R"({"enabled":true,"excluded":["a","b"]})"},
      {"/include", R"({"item":"a"})", R"({"enabled":true,"excluded":["b"]})"},
      {"", R"({"enabled":false})", R"({"enabled":false,"excluded":["b"]})"},
      {"/remove", R"({"item":"x"})", R"({"enabled":false,"excluded":["b","x"]})"},
      {"/remove", "{\"item\":\"q\\\"\xc3\xa9\"}", "{\"enabled\":false,\"excluded\":" + three + "}"},
      {"/now", "{}", "{\"enabled\":false,\"excluded\":" + three + "}"},
      {"", R"({"enabled":true})", "{\"enabled\":true,\"excluded\":" + three + "}"},
      {"/clear", "", R"({"enabled":false,"excluded":[]})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.path) + " " + s.body);
    auto r = post(s.path, s.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(slurp(settings_path()), s.file);
  }
  // A save goes through this temporary name, so a finished one must leave nothing there.
  EXPECT_FALSE(std::filesystem::exists(settings_path().string() + ".tmp"));
}

TEST_F(LibrarySyncTest, UnusableFileIsSetAsideOnceBeforeTheFirstSave) {
  // Without "enabled" the file is refused as a whole, so "kept" never reaches the record and the
  // first save writes an empty list. The copy under .bad is then the only place that still holds
  // it.
  start([](const std::filesystem::path&) { put(settings_path(), R"({"excluded":["kept"]})"); });
  EXPECT_EQ(engine_->get("/engine/v1/library/sync", app_).body, kIdleStatus);
  EXPECT_EQ(slurp(settings_path()), R"({"excluded":["kept"]})");  // reading writes nothing
  EXPECT_FALSE(std::filesystem::exists(settings_path().string() + ".bad"));

  ASSERT_EQ(post("", R"({"enabled":true})").status, 200);
  EXPECT_EQ(slurp(settings_path().string() + ".bad"), R"({"excluded":["kept"]})");
  EXPECT_EQ(slurp(settings_path()), R"({"enabled":true,"excluded":[]})");
  // The file is good by now, so this save must not set it aside as well; doing so would overwrite
  // the original content in .bad with the version just written.
  ASSERT_EQ(post("", R"({"enabled":false})").status, 200);
  EXPECT_EQ(slurp(settings_path().string() + ".bad"), R"({"excluded":["kept"]})");
}

// Only the switch reports a failed save; memory keeps the change either way.
TEST_F(LibrarySyncTest, FailedSaveAnswersSaveFailedAndKeepsTheChange) {
  // Tests run as root, so a mode alone would not stop the write.
  std::filesystem::create_directories(settings_path().string() + ".tmp/full");
  // The temporary name is now a directory with something in it, which can neither be opened for
  // writing nor deleted by a plain remove, so the save has no way past it.
  auto r = post("", R"({"enabled":true})");
  EXPECT_EQ(r.status, 500);
  auto body = json::parse(r.body);
  ASSERT_TRUE(body) << r.body;
  EXPECT_EQ((*body)["error"]["code"], "save_failed");
  EXPECT_FALSE((*body)["error"]["message"].get<std::string>().empty());
  // The sync loop is not woken when the save fails, although the record already says enabled.
  EXPECT_FALSE(woken());
  EXPECT_TRUE(record().enabled);
  EXPECT_TRUE(engine_->get("/engine/v1/library/sync", app_).body.starts_with(R"({"enabled":true,)"));

  EXPECT_EQ(post("/include", R"({"item":"a"})").status, 200);
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

// ---- refusals and bodies --------------------------------------------------

TEST_F(LibrarySyncTest, PostRoutesAreTheHubsAndTheReaderAnswersFirst) {
  struct Case {
    const char* path;
    std::string body;
    const char* type;
    int status;
    std::string reply;  // empty: only the status
  };
  // All rows are posted by the client that is not the hub. A request that reads well gets 403, but
  // a bad body or type is answered before the caller is checked: 400 for broken JSON, 422 for a
  // wrong or missing field, 415 for text/plain. /now and /clear without a content type have no
  // JSON to read and go straight to 403.
  const Case cases[] = {
      {"", R"({"enabled":true})", "application/json", 403, kHubOnly},
      {"/now", R"({"item":"a"})", "application/json", 403, kHubOnly},
      {"/now", "", nullptr, 403, kHubOnly},
      {"/include", R"({"item":"a"})", "application/json", 403, kHubOnly},
      {"/remove", R"({"item":"a"})", "application/json", 403, kHubOnly},
      {"/clear", "", nullptr, 403, kHubOnly},
      {"", R"({"enabled":)", "application/json", 400, ""},
      {"", R"({"enabled":"yes"})", "application/json", 422, ""},
      {"/include", R"({})", "application/json", 422, ""},
      {"/remove", R"({"item":"a"})", "text/plain", 415, ""},
      {"/now", R"({"item":"a"})", "text/plain", 415, ""},
      {"/now", R"({"item":7})", "application/json", 422, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = post(c.path, c.body, app_, c.type);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply);
  }
  // Whatever the refusal was, it must come before any effect: no request, wake-up, file or change
  // to the status.
  EXPECT_EQ(storage_requests(), 0u);
  EXPECT_FALSE(woken());
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_EQ(engine_->get("/engine/v1/library/sync", app_).body, kIdleStatus);
}

TEST_F(LibrarySyncTest, SyncNowClearsFailuresAndWakesWithoutSaving) {
  struct Case {
    const char* what;
    std::string body;
    const char* type;
    std::set<std::string> left;
  };
  // Without a content type the body is not read, so even broken text means "retry everything". A
  // null or absent item means the same. An id that has no failure record clears nothing, yet the
  // post still answers 200, publishes once and wakes.
  const Case cases[] = {
      {"no content type, any bytes", "not json at all", nullptr, {}},
      {"item null", R"({"item":null})", "application/json", {}},
      {"item absent", R"({})", "application/json", {}},
      {"one item", R"({"item":"a"})", "application/json", {"b"}},
      {"an item without a record", R"({"item":"zzz"})", "application/json", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    edit([](BackupRecord& r) {
      r.failures = {{"a", {"A failed.", 1, 1}}, {"b", {"B failed.", 2, 3}}};
      r.failed = 2;
    });
    // Subscribing afresh in each round keeps the count of one event tied to this post alone.
    auto sub = runtime::subscribe(engine_->state().events);
    auto r = post("/now", c.body, hub_, c.type);
    EXPECT_EQ(r.status, 200) << r.body;
    BackupRecord now = record();
    std::set<std::string> left;
    for (const auto& [item, failure] : now.failures) left.insert(item);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(now.failed, c.left.size());
    // The comma after the number belongs to the search, so that "failed":2 cannot match the start
    // of a longer number such as 20.
    EXPECT_NE(r.body.find("\"failed\":" + std::to_string(c.left.size()) + ","), std::string::npos) << r.body;
    EXPECT_EQ(events_of(sub, "library.sync").size(), 1u);
    EXPECT_TRUE(woken());
  }
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST_F(LibrarySyncTest, SwitchEmptiesFailuresAndOffResetsTheCondition) {
  auto seed = [&] {
    edit([](BackupRecord& r) {
      r.state = "syncing";
      r.current = "Holiday.mp4";
      r.message = "Something went wrong.";
      r.failures = {{"a", {"A failed.", 1, 1}}};
      r.failed = 1;
    });
  };
  seed();
  auto sub = runtime::subscribe(engine_->state().events);
  // Switching on empties the failures but leaves state, current and message as seeded, since a
  // pass may be under way. Switching off below empties them too, sets the state to "idle" and
  // nulls the other two.
  auto on = post("", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(on.body, R"({"enabled":true,"state":"syncing","plan":null,"usedBytes":0,"limitBytes":0,"kinds":[],)"
                     R"("maxObjectBytes":0,"backedUp":0,"waiting":0,"failed":0,"current":"Holiday.mp4",)"
                     R"("message":"Something went wrong.","lastSyncAt":null})");
  EXPECT_TRUE(record().failures.empty());
  EXPECT_TRUE(woken());
  seed();
  auto off = post("", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"enabled":false,"state":"idle","plan":null,"usedBytes":0,"limitBytes":0,"kinds":[],)"
                      R"("maxObjectBytes":0,"backedUp":0,"waiting":0,"failed":0,"current":null,"message":null,)"
                      R"("lastSyncAt":null})");
  EXPECT_TRUE(woken());
  EXPECT_EQ(events_of(sub, "library.sync").size(), 2u);
}

TEST_F(LibrarySyncTest, IncludeSavesPublishesBothEventsAndWakes) {
  auto sub = runtime::subscribe(engine_->state().events);
  // Including an item that was not excluded is no error: the file is still written, here for the
  // first time, and the status is published although it did not change.
  auto r = post("/include", R"({"item":"not-excluded"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kIdleStatus);
  EXPECT_EQ(slurp(settings_path()), R"({"enabled":false,"excluded":[]})");
  EXPECT_EQ(events_of(sub, "library.sync").size(), 1u);
  auto sub2 = runtime::subscribe(engine_->state().events);
  (void)post("/include", R"({"item":"x"})");
  auto changed = events_of(sub2, "library.changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], nlohmann::json({{"id", "x"}}));
  EXPECT_TRUE(woken());
}

// ---- removing cloud copies ------------------------------------------------

TEST_F(LibrarySyncTest, RemoveItemAgainstTheService) {
  sign_in();
  store().set_service_limit(kSyncServiceLimit);
  const std::string path = "/library-storage/objects/obj-1";
  struct Case {
    const char* what;
    BackendAnswer answer;
    std::uint64_t backed_up;
    int status;
    std::string reply;  // a prefix of the body
    bool deleted;
  };
  // A 404 counts as deleted because the copy is gone either way. The row with backedUp 0 guards
  // the unsigned count against wrapping below zero. The "unreachable" row holds its answer back
  // for 4000 ms against a limit of 2000 ms.
  const Case cases[] = {
      {"200", {200, "{}"}, 3, 200, "", true},
      {"404 counts as deleted", {404, R"({"error":"not_found"})"}, 3, 200, "", true},
      {"backedUp already 0", {200, "{}"}, 0, 200, "", true},
      {"500",
       {500, "oops", "text/plain"},
       3,
       502,
       R"({"error":{"code":"delete_failed","message":"Could not delete the cloud copy (HTTP 500)."}})",
       false},
      {"unreachable",
       {200, "{}", "application/json", 2 * kSyncServiceLimit},
       3,
       502,
       R"({"error":{"code":"delete_failed","message":"Could not reach Tessivar: )",
       false},
  };
  // The 77 here differs from the 5 seeded in each round, so a used_bytes of 77 proves that the
  // usage was fetched after the delete.
  backend_.set_answer("GET", "/library-storage/usage", {200, R"({"usedBytes":77,"limitBytes":1000})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    edit([&](BackupRecord& r) {
      r.object_ids = {{"item-1", "obj-1"}, {"item-2", "obj-2"}};
      r.backed_up = c.backed_up;
      r.excluded = {"other"};
      r.used_bytes = 5;
    });
    backend_.set_answer("DELETE", path, c.answer);
    // The double keeps its requests across the rounds, so the check compares with the count before
    // the post.
    std::size_t before = backend_.received(path).size();
    auto sub = runtime::subscribe(engine_->state().events);
    auto r = post("/remove", R"({"item":"item-1"})");
    EXPECT_EQ(r.status, c.status) << r.body;
    // For the successful rows the prefix is empty and matches anything; their body is checked by
    // the search for the usage figures further down.
    EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
    EXPECT_EQ(backend_.received(path).size(), before + 1);
    BackupRecord now = record();
    EXPECT_EQ(now.object_ids.contains("item-1"), !c.deleted);
    EXPECT_EQ(now.excluded.contains("item-1"), c.deleted);
    // A successful delete takes 3 to 2 and leaves 0 at 0, while a failed one keeps 3. The entry
    // and the excluded list change together with it, so a failed delete can simply be tried again.
    EXPECT_EQ(now.backed_up, c.deleted && c.backed_up > 0 ? c.backed_up - 1 : c.backed_up);
    EXPECT_EQ(now.used_bytes, c.deleted ? 77u : 5u);
    EXPECT_EQ(woken(), c.deleted);
    auto events = drain(sub);
    EXPECT_EQ(events["library.changed"].size(), c.deleted ? 1u : 0u);
    // Only the usage refresh publishes the status.
    EXPECT_EQ(events["library.sync"].size(), c.deleted ? 1u : 0u);
    // Finding the new figures in the reply shows that it is built after the usage refresh, not
    // before.
    if (c.deleted) EXPECT_NE(r.body.find(R"("usedBytes":77,"limitBytes":1000)"), std::string::npos) << r.body;
  }
  // The authorised request carries the token and no body.
  auto sent = backend_.received(path);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].header("Authorization").starts_with("Bearer "));
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(LibrarySyncTest, RemoveItemSendsNothingWithoutACloudCopyOrAUsableId) {
  sign_in();
  auto r = post("/remove", R"({"item":"never"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":{"code":"not_backed_up","message":"This item is not in your cloud backup."}})");
  // None of these ids can name one object. An empty segment leaves just the address of the
  // collection with a slash, and URL rules fold "." and ".." away, so the request could land on
  // objects/ or library-storage/. A DELETE on the collection is what clears every copy, hence the
  // refusal before sending; the entry stays.
  for (const char* id : {"", ".", ".."}) {
    edit([&](BackupRecord& rec) { rec.object_ids = {{"item", id}}; });
    auto refused = post("/remove", R"({"item":"item"})");
    EXPECT_EQ(refused.status, 502) << id;
    EXPECT_TRUE(record().object_ids.contains("item")) << id;
  }
  EXPECT_EQ(storage_requests(), 0u);
}

// A service-given id holding "/" and "?" stays one path segment.
TEST_F(LibrarySyncTest, RemoveItemSendsTheObjectIdAsOneSegment) {
  sign_in();
  edit([](BackupRecord& r) { r.object_ids = {{"item", "../usage?x=1/\xc3\xa9"}}; });
  ASSERT_EQ(post("/remove", R"({"item":"item"})").status, 200);
  auto sent = backend_.received_under("/library-storage/objects");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  // The dots may stay as they are because the slash after them is encoded, which leaves no ".."
  // segment to resolve. The accented letter is encoded byte by byte, C3 and then A9.
  EXPECT_EQ(sent[0].target, "/library-storage/objects/..%2Fusage%3Fx%3D1%2F%C3%A9");
}

// A pass that dropped the entry while the delete was under way has already
// recounted: the route must not lower the count again.
TEST_F(LibrarySyncTest, RemoveItemLowersTheCountOnlyForAnEntryItRemoved) {
  sign_in();
  edit([](BackupRecord& r) {
    r.object_ids = {{"item", "obj"}, {"other", "obj-2"}};
    r.backed_up = 2;
  });
  backend_.set_answer("DELETE", "/library-storage/objects/obj", {200, "{}", "application/json", 600ms});
  // Posting blocks until the reply is there, so it runs on a second thread while this one plays
  // the sync pass.
  auto reply = std::async(std::launch::async, [&] { return post("/remove", R"({"item":"item"})"); });
  // Waits up to 2 seconds, 200 times 10 ms, for the delete to reach the double. From then on its
  // 600 ms delay is the time in which the edit below must happen.
  for (int i = 0; i < 200 && backend_.received("/library-storage/objects/obj").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  edit([](BackupRecord& r) {
    r.object_ids.erase("item");
    r.backed_up = r.object_ids.size();
  });
  EXPECT_EQ(reply.get().status, 200);
  // The edit has set the count to 1 for the one entry left. Lowering it once more on the reply
  // would give 0, although "other" is still backed up.
  EXPECT_EQ(record().backed_up, 1u);
  EXPECT_TRUE(record().excluded.contains("item"));
}

TEST_F(LibrarySyncTest, ClearCloudSwitchesOffFirstWhateverTheServiceSays) {
  // Seeded again before each clear that follows, because even a clear that fails has already
  // switched backup off.
  auto seed = [&] {
    edit([](BackupRecord& r) {
      r.enabled = true;
      r.state = "syncing";
      r.plan = "Plus";
      r.used_bytes = 500;
      r.limit_bytes = 1000;
      r.kinds = {"image"};
      r.max_object_bytes = 100;
      r.backed_up = 1;
      r.waiting = 2;
      r.last_sync_at = 1234;
      r.object_ids = {{"a", "obj-a"}};
      r.excluded = {"x"};
      r.failures = {{"f", {"F failed.", 1, 1}}};
      r.failed = 1;
    });
  };
  // Signed out: nothing sent, switched off and saved all the same.
  seed();
  auto out = post("/clear", "", hub_, nullptr);
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(out.body, R"({"error":{"code":"delete_failed","message":"Sign in to back up your library."}})");
  EXPECT_EQ(storage_requests(), 0u);
  EXPECT_EQ(slurp(settings_path()), R"({"enabled":false,"excluded":["x"]})");
  // Removing one copy says the same; the copy stays recorded.
  auto removed = post("/remove", R"({"item":"a"})");
  EXPECT_EQ(removed.status, 502);
  EXPECT_EQ(removed.body, out.body);
  EXPECT_EQ(record().object_ids.size(), 1u);
  EXPECT_EQ(storage_requests(), 0u);

  sign_in();
  seed();
  // Deleting the whole collection treats 404 as a failure, unlike the delete of a single object,
  // where it counts as done.
  backend_.set_answer("DELETE", "/library-storage/objects", {404, "{}"});
  auto missing = post("/clear", "", hub_, nullptr);
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body,
            R"({"error":{"code":"delete_failed","message":"Could not delete the cloud copies (HTTP 404)."}})");
  // After a failed clear only the switch has moved: the exclusions, the recorded copies and the
  // failures all stay, so nothing is forgotten that the service may still hold.
  BackupRecord kept = record();
  EXPECT_FALSE(kept.enabled);
  EXPECT_EQ(kept.excluded, std::set<std::string>{"x"});
  EXPECT_EQ(kept.object_ids.size(), 1u);
  EXPECT_EQ(kept.failed, 1u);

  seed();
  backend_.set_answer("DELETE", "/library-storage/objects", {200, "{}"});
  auto sub = runtime::subscribe(engine_->state().events);
  auto cleared = post("/clear", "", hub_, nullptr);
  EXPECT_EQ(cleared.status, 200);
  // What describes the account stays: plan, limit, kinds, largest object and the time of the last
  // sync. What describes the copies goes to zero, including the used bytes, which fall from 500 to
  // 0 with no usage answer set for this test.
  EXPECT_EQ(cleared.body, R"({"enabled":false,"state":"idle","plan":"Plus","usedBytes":0,"limitBytes":1000,)"
                          R"("kinds":["image"],"maxObjectBytes":100,"backedUp":0,"waiting":0,"failed":0,)"
                          R"("current":null,"message":null,"lastSyncAt":1234})");
  BackupRecord now = record();
  EXPECT_TRUE(now.object_ids.empty() && now.excluded.empty() && now.failures.empty());
  EXPECT_EQ(slurp(settings_path()), R"({"enabled":false,"excluded":[]})");
  auto events = drain(sub);
  EXPECT_EQ(events["library.sync"].size(), 1u);
  ASSERT_EQ(events["library.changed"].size(), 1u);
  // The event carries no id because the change concerns the whole library, where /include sends
  // {"id":"x"} for one item.
  EXPECT_EQ(events["library.changed"][0], nlohmann::json::object());
  // This is the first look at the wake-up in this test, so it covers the failed clears and the
  // refused remove as well: none of them may wake the sync loop.
  EXPECT_FALSE(woken());
}

// ---- the status -----------------------------------------------------------

// The reply keeps declaration order; the event's data is a JSON value, so
// its keys come sorted.
TEST_F(LibrarySyncTest, StatusReplyInDeclarationOrderEventAlphabetical) {
  EXPECT_EQ(engine_->get("/engine/v1/library/sync", app_).body, kIdleStatus);
  EXPECT_EQ(engine_->get("/engine/v1/library/sync", hub_).body, kIdleStatus);
  auto sub = runtime::subscribe(engine_->state().events);
  library_sync::set_error(engine_->state(), 404);
  auto events = events_of(sub, "library.sync");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::write_compact(events[0]),
            R"({"backedUp":0,"current":null,"enabled":false,"failed":0,"kinds":[],"lastSyncAt":null,)"
            R"("limitBytes":0,"maxObjectBytes":0,"message":"Cloud backup failed (HTTP 404).","plan":null,)"
            R"("state":"error","usedBytes":0,"waiting":0})");
  library_sync::set_unavailable(engine_->state());
  EXPECT_EQ(record().state, "unavailable");
  EXPECT_EQ(record().message, "Cloud backup is not available right now.");
  // The event from set_error was taken by the first read, so the one counted here comes from
  // set_unavailable.
  EXPECT_EQ(events_of(sub, "library.sync").size(), 1u);
  EXPECT_FALSE(library_sync::backup_key(engine_->state(), "none"));
  // The lookup goes by the recorded object ids alone: it finds "obj" although the state is still
  // "unavailable" and backup is off.
  edit([](BackupRecord& r) { r.object_ids["some"] = "obj"; });
  EXPECT_EQ(library_sync::backup_key(engine_->state(), "some"), "obj");
}

// ---- the service client ---------------------------------------------------

TEST_F(LibrarySyncTest, ServiceRequestSignedOutSendsNothing) {
  // The error is a bare code rather than a sentence for the user; the routes put this condition as
  // "Sign in to back up your library."
  auto answer = run(library_sync::service_request(engine_->state(), "GET", "/library-storage/usage", std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "signed_out");
  EXPECT_EQ(storage_requests(), 0u);
}

TEST_F(LibrarySyncTest, ServiceRequestPassesEveryStatusWithItsBody) {
  sign_in();
  store().set_service_limit(kSyncServiceLimit);
  struct Case {
    const char* what;
    BackendAnswer answer;
    int status;  // 0: a failure text
    nlohmann::json body;
  };
  // An HTTP status of any kind is an answer, not an error, and a body that is empty or not JSON
  // becomes null. The pieces in the "cut off" row would join to {"a":1}, yet null is expected, as
  // a broken transfer is not to be read. Only the last row, delayed past the limit, gives a
  // failure text.
  const Case cases[] = {
      {"200 JSON", {200, R"({"a":1})"}, 200, {{"a", 1}}},
      {"204 empty", {204, "", ""}, 204, nullptr},
      {"503 HTML", {503, "<html><body>Down</body></html>", "text/html"}, 503, nullptr},
      {"cut off", {200, "", "application/json", 0ms, {R"({"a":)", "1}"}, true}, 200, nullptr},
      {"slower than the limit", {200, "{}", "application/json", 2 * kSyncServiceLimit}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.set_answer("POST", "/library-storage/uploads", c.answer);
    auto answer = run(library_sync::service_request(engine_->state(), "POST", "/library-storage/uploads",
                                                    nlohmann::json{{"itemKey", "k"}}));
    if (c.status == 0) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with("Could not reach Tessivar: ")) << answer.error();
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
  auto sent = backend_.received("/library-storage/uploads");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body, R"({"itemKey":"k"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST_F(LibrarySyncTest, RefreshUsageTakesOnlyWholeNonNegativeNumbersOnA200) {
  sign_in();
  struct Case {
    const char* what;
    BackendAnswer answer;
    std::uint64_t used, limit;
    bool published;
  };
  // The two numbers are judged one by one: with -5 for used, used stays at the seeded 1 while the
  // limit still becomes 30. A number written as 1e3 is a floating-point value in JSON parsing and
  // is passed over, so the limit stays 2 instead of 1000. Any 200 publishes the status, even when
  // nothing could be taken from it; a 500 does not.
  const Case cases[] = {
      {"both", {200, R"({"usedBytes":10,"limitBytes":20,"plan":"Ignored"})"}, 10, 20, true},
      {"negative used", {200, R"({"usedBytes":-5,"limitBytes":30})"}, 1, 30, true},
      {"string used", {200, R"({"usedBytes":"7","limitBytes":40})"}, 1, 40, true},
      {"fraction and exponent", {200, R"({"usedBytes":1.0,"limitBytes":1e3})"}, 1, 2, true},
      {"500", {500, R"({"usedBytes":9,"limitBytes":9})"}, 1, 2, false},
      {"200 without JSON", {200, "<html>", "text/html"}, 1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    edit([](BackupRecord& r) {
      r.used_bytes = 1;
      r.limit_bytes = 2;
    });
    backend_.set_answer("GET", "/library-storage/usage", c.answer);
    auto sub = runtime::subscribe(engine_->state().events);
    run(library_sync::refresh_usage(engine_->state()));
    EXPECT_EQ(record().used_bytes, c.used);
    EXPECT_EQ(record().limit_bytes, c.limit);
    EXPECT_EQ(events_of(sub, "library.sync").size(), c.published ? 1u : 0u);
    // The first row sends a plan along with the numbers, and the refresh must not store it.
    EXPECT_FALSE(record().plan);
  }
}

TEST(LibrarySyncCodes, RefusedUploadAndCommitCodes) {
  struct Case {
    const char* body;
    const char* upload;
    const char* commit;
  };
  // For an upload, a text under "error" comes first, then one under "message"."error", then
  // "upload_refused"; in the third row the 7 is no text, so the inner code wins. A commit looks
  // only at the outer "error" and otherwise gives "upload_incomplete". Codes nobody knows are
  // passed on unchanged.
  const Case cases[] = {
      {R"({"error":"quota_exceeded"})", "quota_exceeded", "quota_exceeded"},
      {R"({"message":{"error":"kind_not_in_plan"}})", "kind_not_in_plan", "upload_incomplete"},
      {R"({"error":7,"message":{"error":"object_too_large"}})", "object_too_large", "upload_incomplete"},
      {R"({"message":"quota_exceeded"})", "upload_refused", "upload_incomplete"},
      {R"({"error":"some_new_code"})", "some_new_code", "some_new_code"},
      {"null", "upload_refused", "upload_incomplete"},
      {R"(["error"])", "upload_refused", "upload_incomplete"},
  };
  for (const Case& c : cases) {
    auto body = json::parse(c.body);
    ASSERT_TRUE(body) << c.body;
    EXPECT_EQ(library_sync::upload_error_code(*body), c.upload) << c.body;
    EXPECT_EQ(library_sync::commit_error_code(*body), c.commit) << c.body;
  }
}

// ---- blob uploads ---------------------------------------------------------

class BlobUploadTest : public LibrarySyncTest {
 protected:
  Status<std::string> upload(std::optional<std::string> bytes, const std::string& url,
                             std::optional<std::filesystem::path> file = std::nullopt,
                             std::chrono::milliseconds stall = library_sync::kUploadStall) {
    return run(library_sync::upload_object(std::move(bytes), url, "image/png", std::move(file), stall));
  }
  // The query string is the credential for the blob storage, so it has to arrive exactly as given.
  std::string blob_url() { return blob_.url("/container/obj-1?sv=2021&sig=secret"); }
  doubles::BlobDouble blob_;
};

TEST_F(BlobUploadTest, PutsTheBlobWithItsHeadersAndNothingOfTheAccount) {
  // Signed in on purpose: only when the engine holds a token does the missing Authorization header
  // below prove anything.
  sign_in();
  EXPECT_TRUE(upload(std::string(1000, 'p'), blob_url()));
  auto sent = blob_.received();
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = sent[0];
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/container/obj-1?sv=2021&sig=secret");
  EXPECT_EQ(req.header("x-ms-blob-type"), "BlockBlob");
  EXPECT_EQ(req.header("x-ms-version"), "2021-08-06");
  EXPECT_EQ(req.header("Content-Type"), "image/png");
  EXPECT_EQ(req.header("Content-Length"), "1000");
  EXPECT_EQ(req.body.size(), 1000u);
  // header() gives an empty text for a header that was not sent. Some HTTP clients add Expect by
  // themselves, and a chunked Transfer-Encoding would take the place of the Content-Length checked
  // above.
  for (const char* absent : {"Authorization", "Expect", "Transfer-Encoding"})
    EXPECT_EQ(req.header(absent), "") << absent;
}

TEST_F(BlobUploadTest, AFileWinsOverBytesAndIsSentWhole) {
  const std::filesystem::path file = engine_->home() / "item.bin";
  std::string content(300'000, '\0');
  // Steps of 7, cut to one byte, run through all 256 values before repeating, zero and line ends
  // included. Code that stops at a zero byte, translates text or mixes up blocks would change the
  // content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
  put(file, content);
  EXPECT_TRUE(upload(std::string("bytes"), blob_url(), file));
  auto sent = blob_.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Length"), "300000");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 bytes twice.
  EXPECT_TRUE(sent[0].body == content);
}

TEST_F(BlobUploadTest, Failures) {
  blob_.set_status(403);
  auto refused = upload(std::string("x"), blob_url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Upload failed (HTTP 403).");
  blob_.set_status(201);
  EXPECT_TRUE(upload(std::string("x"), blob_url()));
  // The count taken here is compared at the end: the three failures that follow must all happen
  // before a request goes out.
  std::size_t sent = blob_.received().size();

  auto nothing = upload(std::nullopt, blob_url());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "Nothing to upload.");
  // Bytes are given too, but a named file that cannot be opened fails the upload instead of
  // falling back to them.
  auto missing = upload(std::string("x"), blob_url(), engine_->home() / "missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // The address carries the storage's credential: never over plain http
  // to anything but loopback, refused before any name lookup.
  auto plain = upload(std::string("x"), "http://storage.example/c/o?sig=secret");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("Upload failed: ")) << plain.error();
  EXPECT_EQ(blob_.received().size(), sent);
}

TEST_F(BlobUploadTest, AStalledUploadFailsAfterTheStallLimit) {
  blob_.stall();
  auto started = std::chrono::steady_clock::now();
  auto stalled = upload(std::string(2000, 's'), blob_url(), std::nullopt, 1s);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("Upload failed: ")) << stalled.error();
  // The stall limit is 1 second; the bound of 20 leaves room for a slow machine and still catches
  // an upload that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // One request only: a stalled upload is reported to the caller and not sent a second time.
  EXPECT_EQ(blob_.received().size(), 1u);
}

}  // namespace
}  // namespace tessivar::library_sync
