#include "analytics/state.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::analytics {
namespace {

using testing::put;
using testing::slurp;
using testing::TempDir;

constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;

Event event_at(std::uint64_t time, const std::string& name = "hub_opened") {
  return Event{name, {{"time", time}, {"app", "hub"}}};
}

std::string line_of(const Event& e) { return records::api::event_line(e) + "\n"; }
std::deque<Event> queue_of(const UsageSharing& store) {
  return store.with([](const SharingState& s) { return s.queue; });
}
StateFile record_of(const UsageSharing& store) {
  return store.with([](const SharingState& s) { return s.record; });
}

class AnalyticsLoad : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(folder()); }
  std::filesystem::path folder() const { return dir_.path() / kFolder; }
  std::filesystem::path queue_file() const { return folder() / kQueueFile; }
  void consent(const std::string& word) {
    put(folder() / kStateFile, R"({"consent": ")" + word + R"(", "consentVersion": 1, "deviceId": "d"})");
  }
  // Each load is a fresh start-up; the stores live as long as the test.
  UsageSharing& load() { return *loaded_.emplace_back(load_at_start(dir_.path(), [] { return kNow; })); }

  TempDir dir_;
  std::vector<std::shared_ptr<UsageSharing>> loaded_;
};

TEST_F(AnalyticsLoad, GrantedQueueKeepsTheReadableRecentLinesAndIsRewritten) {
  consent("granted");
  Event fresh = event_at(kNow - 1000);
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
    EXPECT_EQ(record_of(store).consent, word);
  }
}

TEST_F(AnalyticsLoad, KeepsTheNewest5000) {
  consent("granted");
  std::string file;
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
      {"version too big", R"({"consent": "granted", "consentVersion": 4294967296, "deviceId": "d"})",
       StateFile{}},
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
  Event no_time{"a", {}};
  Event float_time{"b", {{"time", static_cast<double>(kNow)}}};
  Event negative{"c", {{"time", -1}}};
  Event text_time{"d", {{"time", std::to_string(kNow)}}};
  Event at_cutoff = event_at(kNow - kQueueMaxAgeMs);
  Event past_cutoff = event_at(kNow - kQueueMaxAgeMs - 1);
  s.queue = {no_time, float_time, negative, text_time, past_cutoff, at_cutoff};
  EXPECT_TRUE(prune_queue(s, kNow));
  EXPECT_EQ(s.queue, std::deque<Event>{at_cutoff});
  EXPECT_FALSE(prune_queue(s, kNow));

  // Before five days have passed since 1970 the cutoff is 0 and nothing ages out.
  s.queue = {no_time, negative};
  EXPECT_FALSE(prune_queue(s, kQueueMaxAgeMs - 1));
  EXPECT_EQ(s.queue.size(), 2u);
}

}  // namespace
}  // namespace tessivar::analytics
