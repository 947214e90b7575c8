/*
 * Exercises the usage sharing store directly against real files in a temporary folder, with no
 * engine or HTTP in between. The load tests write a state file and often a queue file first, then
 * start a store with a fixed clock and check what reached memory and what start-up left on disk.
 * The pruning test needs no store and works on a bare state. The remaining tests open one store on
 * first use, move its clock through a field, and compare the queue and state files with memory
 * after grants, denials, additions and removals. Memory is reached through with(), and the helpers
 * return copies.
 */
#include "analytics/state.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::analytics {
namespace {

using testing::put;
using testing::slurp;
using testing::TempDir;

// A fixed time in milliseconds since 1970, so that ages and the decidedAt values in expected texts
// can be written out exactly.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;

// Builds an event with an unsigned time, the one form that pruning accepts, and without an
// $insert_id, so id_of must not be called on it.
Event event_at(std::uint64_t time, const std::string& name = "hub_opened") {
  return Event{name, {{"time", time}, {"app", "hub"}}};
}

// Uses the store's own line writer, so an expected file is simply these lines joined in queue
// order.
std::string line_of(const Event& e) { return records::api::event_line(e) + "\n"; }
// The lambda returns by value, so the caller holds a copy that later changes to the store do not
// touch.
std::deque<Event> queue_of(const UsageSharing& store) {
  return store.with([](const SharingState& s) { return s.queue; });
}
StateFile record_of(const UsageSharing& store) {
  return store.with([](const SharingState& s) { return s.record; });
}

class AnalyticsLoad : public ::testing::Test {
 protected:
  // The tests write their files before any store exists, so the folder has to be there first.
  void SetUp() override { std::filesystem::create_directories(folder()); }
  std::filesystem::path folder() const { return dir_.path() / kFolder; }
  std::filesystem::path queue_file() const { return folder() / kQueueFile; }
  // The word is pasted in as it is, which lets a test pass "granted " with its trailing space. The
  // version and device id are there because a record lacking either is discarded whole.
  void consent(const std::string& word) {
    put(folder() / kStateFile, R"({"consent": ")" + word + R"(", "consentVersion": 1, "deviceId": "d"})");
  }
  // Each load is a fresh start-up; the stores live as long as the test.
  UsageSharing& load() {
    // The vector may move its pointers when it grows, but the stores themselves stay where they
    // are, so references from earlier calls remain valid.
    return *loaded_.emplace_back(load_at_start(dir_.path(), [] { return kNow; }));
  }

  TempDir dir_;
  std::vector<std::shared_ptr<UsageSharing>> loaded_;
};

TEST_F(AnalyticsLoad, GrantedQueueKeepsTheReadableRecentLinesAndIsRewritten) {
  consent("granted");
  Event fresh = event_at(kNow - 1000);
  // Of the five lines only the first survives: the others are garbage, blank, spoiled by a byte
  // that is not UTF-8, and six days old. It is the old event, dropped by pruning, that makes the
  // load rewrite the file; the unreadable lines go along with it.
  put(queue_file(), line_of(fresh) + "garbage\n" + "\n" +
                        // One bad byte spoils its own line only, even where the
                        // record would skip it.
                        R"({"event":"x","properties":{"time":)" + std::to_string(kNow) + "},\"junk\":\"\xff\"}\n" +
                        line_of(event_at(kNow - 6 * kDay)));
  UsageSharing& store = load();
  ASSERT_EQ(queue_of(store).size(), 1u);
  EXPECT_EQ(queue_of(store).front(), fresh);
  EXPECT_EQ(slurp(queue_file()), line_of(fresh));
}

TEST_F(AnalyticsLoad, QueueThatNeedsNoPruningIsLeftAsItIs) {
  consent("granted");
  // Both events are read despite the carriage return and the missing last line feed. The
  // unreadable line is skipped in memory, but with nothing pruned the file keeps it, byte for
  // byte.
  std::string file = records::api::event_line(event_at(kNow)) + "\r\n" + "{not an event}\n" +
                     records::api::event_line(event_at(kNow - kDay));  // no final line feed
  put(queue_file(), file);
  EXPECT_EQ(queue_of(load()).size(), 2u);
  EXPECT_EQ(slurp(queue_file()), file);
}

TEST_F(AnalyticsLoad, AnyConsentButExactlyGrantedDeletesTheQueue) {
  for (const char* word : {"denied", "unset", "Granted", "granted "}) {
    SCOPED_TRACE(word);
    consent(word);
    put(queue_file(), line_of(event_at(kNow)));
    UsageSharing& store = load();
    EXPECT_TRUE(queue_of(store).empty());
    EXPECT_FALSE(std::filesystem::exists(queue_file()));
    // The record keeps the word just as it was read, even when it is no known consent; only its
    // effect is that of no grant.
    EXPECT_EQ(record_of(store).consent, word);
  }
}

TEST_F(AnalyticsLoad, KeepsTheNewest5000) {
  consent("granted");
  std::string file;
  // The times run from kNow - 5003 to kNow - 1, all well inside the age limit, so the count alone
  // decides. The three oldest go, which puts kNow - 5000 at the front.
  for (std::uint64_t i = 0; i < 5003; ++i) file += line_of(event_at(kNow - 5003 + i));
  put(queue_file(), file);
  UsageSharing& store = load();
  ASSERT_EQ(queue_of(store).size(), 5000u);
  EXPECT_EQ(queue_of(store).front(), event_at(kNow - 5000));
  EXPECT_EQ(queue_of(store).back(), event_at(kNow - 1));
  std::string expected;
  for (const Event& e : queue_of(store)) expected += line_of(e);
  EXPECT_EQ(slurp(queue_file()), expected);
}

TEST_F(AnalyticsLoad, StateFileIsUsedWholeOrNotAtAll) {
  // A record that fails in any one point yields the defaults, not a mix of read and default
  // fields. The version 4294967296 is one more than 32 unsigned bits can hold, and the bad bytes
  // sit under a key the record does not use, yet both discard the file. The array form gives the
  // fields by position, in the order of the struct.
  struct Case {
    const char* name;
    std::string file;
    StateFile expected;
  } cases[] = {
      {"full", R"({"consent": "granted", "decidedAt": 5, "consentVersion": 3, "deviceId": "d",
                   "userId": "u", "userKey": "k"})",
       StateFile{"granted", 5, 3, "d", "u", "k"}},
      {"array form", R"(["denied", null, 1, "d", null, null])", StateFile{"denied", std::nullopt, 1, "d", {}, {}}},
      {"no deviceId", R"({"consent": "granted", "consentVersion": 1})", StateFile{}},
      {"no consentVersion", R"({"consent": "granted", "deviceId": "d"})", StateFile{}},
      {"version too big", R"({"consent": "granted", "consentVersion": 4294967296, "deviceId": "d"})", StateFile{}},
      {"not UTF-8", "{\"consent\": \"granted\", \"consentVersion\": 1, \"deviceId\": \"d\", \"x\": \"\xc0\xaf\"}",
       StateFile{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(folder() / kStateFile, c.file);
    EXPECT_EQ(record_of(load()), c.expected);
  }
}

TEST(AnalyticsPrune, DropsByTimePropertyThenKeepsTheNewest) {
  SharingState s("unused");
  // Pruning treats a time that is missing, fractional, negative or text like time 0, so these four
  // count as too old although two of them spell out kNow.
  Event no_time{"a", {}};
  Event float_time{"b", {{"time", static_cast<double>(kNow)}}};
  Event negative{"c", {{"time", -1}}};
  Event text_time{"d", {{"time", std::to_string(kNow)}}};
  // The limit is inclusive: an event exactly kQueueMaxAgeMs old stays, and one a millisecond older
  // goes.
  Event at_cutoff = event_at(kNow - kQueueMaxAgeMs);
  Event past_cutoff = event_at(kNow - kQueueMaxAgeMs - 1);
  s.queue = {no_time, float_time, negative, text_time, past_cutoff, at_cutoff};
  // The result tells whether anything was dropped, which is why the second call on the already
  // pruned queue gives false.
  EXPECT_TRUE(prune_queue(s, kNow));
  EXPECT_EQ(s.queue, std::deque<Event>{at_cutoff});
  EXPECT_FALSE(prune_queue(s, kNow));

  // Before five days have passed since 1970 the cutoff is 0 and nothing ages out.
  s.queue = {no_time, negative};
  // The clock is one millisecond short of the maximum age, so a plain unsigned subtraction would
  // wrap to a huge cutoff and drop everything.
  EXPECT_FALSE(prune_queue(s, kQueueMaxAgeMs - 1));
  EXPECT_EQ(s.queue.size(), 2u);
}

// ---- the queue file and consent decisions, on a running store ---------------

class SharingStore : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_.path() / kFolder; }
  std::filesystem::path file(const char* name) const { return folder() / name; }
  UsageSharing& store() {
    // Loading waits for the first call, so a test can put files in place beforehand, or reset the
    // pointer to simulate a restart. The clock reads the field at each call, so assigning now_
    // moves the store's time at once.
    if (!store_) store_ = load_at_start(dir_.path(), [this] { return now_; });
    return *store_;
  }
  // Goes straight to enqueue, which does no more than the consent and queue rules ask: after a
  // denial the call leaves the queue empty.
  void add(const std::string& name = "hub_opened") {
    store().with([&](SharingState& s) { enqueue(s, name, {}, {"hub", std::nullopt}); });
  }
  std::deque<Event> queue() { return queue_of(store()); }
  std::deque<Event> recent() {
    return store().with([](const SharingState& s) { return s.recent; });
  }
  // What the queue file should contain if it agrees with memory.
  std::string queue_lines() {
    std::string out;
    for (const Event& e : queue()) out += line_of(e);
    return out;
  }
  // Throws if the event has no id, so it suits events made by the store and not those from
  // event_at.
  static std::string id_of(const Event& e) { return e.properties.at("$insert_id").get<std::string>(); }
  // Gives 0 for a missing file. An append keeps the inode, while replacing the file by renaming
  // another over it changes it, so this tells the two ways of writing apart.
  ino_t inode(const char* name) const {
    struct stat st {};
    return ::stat(file(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The build may carry a token; these tests run without one.
  testing::ScopedEnv no_token_{"TESSIVAR_TEST_ANALYTICS_TOKEN", ""};
  // Declared before the store, so the store is destroyed while its folder still exists.
  TempDir dir_;
  std::uint64_t now_ = kNow;
  std::shared_ptr<UsageSharing> store_;
};

TEST_F(SharingStore, AddingAnEventAppendsOneLine) {
  set_consent(store(), true, "settings");
  std::string before = slurp(file(kQueueFile));
  ASSERT_EQ(before, queue_lines());
  ino_t first = inode(kQueueFile);
  add();
  ASSERT_EQ(queue().size(), 2u);
  EXPECT_EQ(slurp(file(kQueueFile)), before + line_of(queue().back()));
  EXPECT_EQ(inode(kQueueFile), first) << "appended in place, not replaced";
  EXPECT_FALSE(std::filesystem::exists(file("queue.tmp")));

  // A missing file is created by the append.
  std::filesystem::remove(file(kQueueFile));
  // The append writes just the new event and does not restore the earlier ones: the file now has
  // one line while memory holds three events.
  add();
  EXPECT_EQ(slurp(file(kQueueFile)), line_of(queue().back()));
}

TEST_F(SharingStore, TheEventPastTheLimitDropsTheOldestAndRewrites) {
  set_consent(store(), true, "settings");
  // Fills the queue to the limit by hand and saves it once, which avoids thousands of separate
  // appends. Clearing first removes the opt-in event, so the count is exact.
  store().with([](SharingState& s) {
    s.queue.clear();
    for (std::uint64_t i = 0; i < kQueueMaxEvents; ++i) s.queue.push_back(event_at(kNow - kQueueMaxEvents + i));
    save_queue(s);
  });
  ino_t full = inode(kQueueFile);
  add("app_opened");
  auto q = queue();
  ASSERT_EQ(q.size(), kQueueMaxEvents);
  // The filled events started at kNow - kQueueMaxEvents, so a front one millisecond later means
  // that exactly one was dropped.
  EXPECT_EQ(q.front(), event_at(kNow - kQueueMaxEvents + 1));
  EXPECT_EQ(q.back().event, "app_opened");
  EXPECT_EQ(slurp(file(kQueueFile)), queue_lines());
  EXPECT_NE(inode(kQueueFile), full) << "rewritten through queue.tmp";
}

TEST_F(SharingStore, EventsAgeOutByTheStoreClock) {
  set_consent(store(), true, "settings");  // queued at kNow
  now_ = kNow + kQueueMaxAgeMs;            // exactly five days later: still kept
  add();
  EXPECT_EQ(queue().size(), 2u);
  // One millisecond more puts the opt-in event past the limit. The next add drops it and keeps the
  // hub_opened queued a moment ago, so the count stays at two.
  now_ += 1;
  add("app_opened");
  auto q = queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.front().event, "hub_opened");
  EXPECT_EQ(q.back().event, "app_opened");
  EXPECT_EQ(slurp(file(kQueueFile)), queue_lines());
}

TEST_F(SharingStore, RemovalByIdKeepsWhatCameMeanwhile) {
  set_consent(store(), true, "settings");
  add();
  add();
  // The sender copies a batch out, then more events arrive before it is done.
  std::vector<std::string> batch;
  for (const Event& e : queue()) batch.push_back(id_of(e));
  // A copy of the three events in the batch, kept to check that the recently sent list has them
  // whole and in queue order.
  std::deque<Event> sent = queue();
  add("app_opened");
  store().with([](SharingState& s) {
    s.queue.push_back(Event{"no_id", {{"time", kNow}}});  // counts as the empty id
  });
  // An id that is no longer in the queue must be ignored, as happens when an event is dropped
  // while its batch is out.
  batch.push_back("not-queued");
  store().with([&](SharingState& s) { remove_sent(s, batch, true); });
  auto q = queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.front().event, "app_opened");
  EXPECT_EQ(q.back().event, "no_id");
  EXPECT_EQ(recent(), sent);
  EXPECT_EQ(slurp(file(kQueueFile)), queue_lines());

  // Refused batches are not remembered as sent; the empty id matches an
  // event without one.
  store().with([&](SharingState& s) { remove_sent(s, {""}, false); });
  // The event without an id has gone and app_opened is left.
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(recent(), sent);
}

TEST_F(SharingStore, RecentlySentKeepsTheNewestFifty) {
  set_consent(store(), true, "settings");
  // With the opt-in event this makes 60. The newest 50 are remembered, so the ten oldest fall out
  // and all[10] comes first.
  for (int i = 0; i < 59; ++i) add();
  std::vector<std::string> all;
  for (const Event& e : queue()) all.push_back(id_of(e));
  store().with([&](SharingState& s) { remove_sent(s, all, true); });
  auto r = recent();
  ASSERT_EQ(r.size(), kRecentMaxEvents);
  EXPECT_EQ(id_of(r.front()), all[10]);
  EXPECT_EQ(id_of(r.back()), all.back());
  EXPECT_TRUE(queue().empty());
  // A removal that empties the queue leaves an empty file, whereas a denial deletes the file.
  EXPECT_EQ(slurp(file(kQueueFile)), "");
}

TEST_F(SharingStore, DenialDuringABatchLeavesAnEmptyFileAfterTheRemoval) {
  set_consent(store(), true, "settings");
  add();
  std::vector<std::string> batch;
  for (const Event& e : queue()) batch.push_back(id_of(e));
  set_consent(store(), false, "settings");
  EXPECT_FALSE(std::filesystem::exists(file(kQueueFile)));
  // None of the ids match any more, since the denial emptied the queue. The removal still saves
  // the queue, which creates the file again, and with nothing found there is nothing to add to the
  // recently sent list.
  store().with([&](SharingState& s) { remove_sent(s, batch, true); });
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(recent().empty());
  ASSERT_TRUE(std::filesystem::exists(file(kQueueFile)));
  EXPECT_EQ(slurp(file(kQueueFile)), "");
}

TEST_F(SharingStore, GrantingTwiceQueuesOneOptInAndMovesTheDecision) {
  set_consent(store(), true, "onboarding");
  StateFile first = record_of(store());
  EXPECT_EQ(first.consent, "granted");
  EXPECT_EQ(first.decided_at, kNow);
  EXPECT_EQ(first.device_id.size(), 36u);
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue().front().event, "analytics_opted_in");
  EXPECT_EQ(queue().front().properties.at("source"), "onboarding");
  EXPECT_EQ(queue().front().properties.at("app"), "hub");
  EXPECT_EQ(queue().front().properties.at("$device_id"), first.device_id);

  // Consent is already granted now, so the second call moves the decision time but keeps the
  // device id and queues no further opt-in.
  now_ = kNow + 1000;
  set_consent(store(), true, "settings");
  StateFile second = record_of(store());
  EXPECT_EQ(second.decided_at, kNow + 1000);
  EXPECT_EQ(second.device_id, first.device_id);
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(status_json(store()).dump(),
            R"({"available":false,"consent":"granted","decidedAt":1800000001000,"identified":false})");
}

TEST_F(SharingStore, DenialForgetsTheLinkTheIdAndTheQueue) {
  set_consent(store(), true, "settings");
  add();
  // Sets up by hand all that a denial has to clear: a linked account, an event still queued and
  // one in the recently sent list.
  store().with([](SharingState& s) {
    s.record.user_id = "00112233445566778899aabbccddeeff";
    s.record.user_key = "0011223344556677";
    remove_sent(s, {id_of(s.queue.front())}, true);
  });
  std::string device = record_of(store()).device_id;
  // The second round denies what is already denied; it must still record the new time and change
  // the device id. Two steps of 5 ms give the decidedAt ending in 010 below.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    now_ += 5;
    set_consent(store(), false, "settings");
    StateFile r = record_of(store());
    EXPECT_EQ(r.consent, "denied");
    EXPECT_EQ(r.decided_at, now_);
    EXPECT_FALSE(r.user_id);
    EXPECT_FALSE(r.user_key);
    EXPECT_EQ(r.device_id.size(), 36u);
    EXPECT_NE(r.device_id, device) << "every denial makes a new id";
    device = r.device_id;
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(recent().empty());
    EXPECT_FALSE(std::filesystem::exists(file(kQueueFile)));
  }
  add();
  EXPECT_TRUE(queue().empty()) << "nothing is kept without consent";
  EXPECT_EQ(status_json(store()).dump(),
            R"({"available":false,"consent":"denied","decidedAt":1800000000010,"identified":false})");
}

TEST_F(SharingStore, StateFileBytes) {
  set_consent(store(), true, "settings");
  StateFile r = record_of(store());
  // Pins the layout: two spaces of indent, keys in a fixed order that is not alphabetical, absent
  // values written as null, and no line feed at the end.
  EXPECT_EQ(slurp(file(kStateFile)),
            "{\n  \"consent\": \"granted\",\n  \"decidedAt\": 1800000000000,\n"
            "  \"consentVersion\": 1,\n  \"deviceId\": \"" +
                r.device_id + "\",\n  \"userId\": null,\n  \"userKey\": null\n}");
  // Changing the record alters memory only, so save_state has to follow for the file to change.
  store().with([](SharingState& s) {
    s.record.user_id = "00112233445566778899aabbccddeeff";
    s.record.user_key = "0011223344556677";
    save_state(s);
  });
  EXPECT_EQ(slurp(file(kStateFile)),
            "{\n  \"consent\": \"granted\",\n  \"decidedAt\": 1800000000000,\n"
            "  \"consentVersion\": 1,\n  \"deviceId\": \"" +
                r.device_id +
                "\",\n  \"userId\": \"00112233445566778899aabbccddeeff\",\n"
                "  \"userKey\": \"0011223344556677\"\n}");
  EXPECT_FALSE(std::filesystem::exists(file("state.tmp")));
  EXPECT_FALSE(std::filesystem::exists(file("state.json.tmp")));
  EXPECT_FALSE(std::filesystem::exists(file("queue.tmp")));
  // Only the owner may read or write the file, which holds the device id and the account link.
  EXPECT_EQ(testing::mode_of(file(kStateFile)), 0600u);
}

TEST_F(SharingStore, UnusableStateFileIsKeptAsideOnceBeforeTheFirstSave) {
  const char* unusable[] = {"{not json", R"({"consent": "granted", "consentVersion": 1})"};
  for (const char* bytes : unusable) {
    SCOPED_TRACE(bytes);
    // Dropping the store makes the next store() call load from disk again, which also renews its
    // one chance to keep a bad file aside.
    store_.reset();
    std::filesystem::remove(file("state.json.bad"));
    put(file(kStateFile), bytes);
    EXPECT_EQ(status_json(store())["consent"], "unset");
    EXPECT_EQ(slurp(file(kStateFile)), bytes) << "reading alone changes nothing";
    EXPECT_FALSE(std::filesystem::exists(file("state.json.bad")));

    set_consent(store(), true, "settings");
    EXPECT_EQ(slurp(file("state.json.bad")), bytes);
    EXPECT_NE(slurp(file(kStateFile)).find("\"granted\""), std::string::npos);
    // A marker in place of the kept copy: if the second save kept a file aside again, it would
    // overwrite this text.
    put(file("state.json.bad"), "older");
    set_consent(store(), false, "settings");
    EXPECT_EQ(slurp(file("state.json.bad")), "older") << "only the first save keeps the old file";
  }
  // A file that reads is never kept aside.
  store_.reset();
  std::filesystem::remove(file("state.json.bad"));
  // The state file on disk is now the valid one saved by the last denial, so this load and save
  // have nothing to keep aside.
  set_consent(store(), true, "settings");
  EXPECT_FALSE(std::filesystem::exists(file("state.json.bad")));
}

TEST_F(SharingStore, StatusReadsUnknownConsentAsUnset) {
  std::filesystem::create_directories(folder());
  // Only the consent word is replaced in the status. The decision time and the account link of the
  // same record still show, so identified is true.
  put(file(kStateFile), R"({"consent": "Granted", "decidedAt": 7, "consentVersion": 1, "deviceId": "d",
                            "userId": "u"})");
  EXPECT_EQ(status_json(store()).dump(), R"({"available":false,"consent":"unset","decidedAt":7,"identified":true})");
}

}  // namespace
}  // namespace tessivar::analytics
