/*
 * Takes a usage book through its life: loading from a JSON file, recording requests into rows per
 * day, app and model, viewing them as JSON, flushing and resetting. The Book fixture supplies a
 * fresh folder and a clock that reads its member now, so a test crosses midnight or goes back a
 * day by assigning to it. Flush writes a changed book and leaves the file alone otherwise, while
 * reset writes an empty one by itself. Results are judged by the view or by the exact text of the
 * file.
 */
#include "usage/book.hpp"

#include "files/state_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace tessivar::usage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::slurp;

// A local time of a given day, so the day text does not depend on the
// machine's zone.
std::chrono::system_clock::time_point local(int y, int m, int d, int hour = 12, int min = 0, int sec = 0) {
  std::tm t{};
  // A tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // With -1 mktime finds out itself whether summer time applies. A fixed 0 would move a summer
  // 23:59:59 to 00:59:59 of the next day.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

void write_text(const fs::path& file, const std::string& text) { testing::put(file, text); }

class Book : public ::testing::Test {
 protected:
  std::shared_ptr<UsageBook> open() {
    // The lambda reads now through the fixture each time it is called, so a later assignment
    // reaches a book that is already open. The book must not ask for the time once the fixture is
    // gone.
    return load_from(file, [this] { return now; });
  }
  std::string rows_of(const UsageBook& b) { return view(b)["rows"].dump(); }

  // Must stay above file, whose initializer calls dir.path(); members are initialized in the order
  // of their declaration.
  TempDir dir;
  fs::path file = dir.path() / "usage" / "tokens.json";
  std::chrono::system_clock::time_point now = local(2026, 3, 10);
};

const Measured kOne = Measured::reported(UsageCounts{.input = 1, .output = 1});

// Four recordings make three rows, because the two for gpt-x share day, app and model: input 100 +
// 10 = 110, output 20 + 2 = 22, two requests, one of them estimated. The cost of 1500 comes from
// the first and the unpriced count of 1 from the second. Rows keep the order of recording, names
// are sorted by key, and an app that never had a label gets no name.
TEST_F(Book, TokensFileByteForByte) {
  auto book = open();
  record(*book, "quodex", "Quodex", "gpt-x", Measured::reported(UsageCounts{100, 20, 30, 5, 3}),
         UsageCost::micros(1500));
  record(*book, "quodex", std::nullopt, "gpt-x", Measured::estimated(10, 2), UsageCost::unpriced());
  record(*book, "zed", std::nullopt, "llama", Measured::reported({}), UsageCost::free());
  record(*book, "app\"q", "Q\n", "media:image", Measured::reported({}), UsageCost::credit_milli(2500));
  ASSERT_TRUE(flush(*book));
  // Inside the raw strings \" and \n are two characters each, the JSON escapes as they stand in
  // the file. The pieces join without a line break, since the file has none.
  EXPECT_EQ(
      slurp(file),
      R"({"rows":[)"
      R"({"day":"2026-03-10","app":"quodex","model":"gpt-x","input":110,"output":22,"requests":2,"estimated":1,"cacheRead":30,"cacheWrite":5,"reasoning":3,"costMicros":1500,"unpriced":1,"creditMilli":0},)"
      R"({"day":"2026-03-10","app":"zed","model":"llama","input":0,"output":0,"requests":1,"estimated":0,"cacheRead":0,"cacheWrite":0,"reasoning":0,"costMicros":0,"unpriced":0,"creditMilli":0},)"
      R"({"day":"2026-03-10","app":"app\"q","model":"media:image","input":0,"output":0,"requests":1,"estimated":0,"cacheRead":0,"cacheWrite":0,"reasoning":0,"costMicros":0,"unpriced":0,"creditMilli":2500}],)"
      R"("names":{"app\"q":"Q\n","quodex":"Quodex"}})");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read and write the file; the mask removes the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What was written is read back as the same book.
  auto again = open();
  EXPECT_EQ(rows_of(*again), rows_of(*book));
  nlohmann::json v = view(*again);
  EXPECT_EQ(v["today"], "2026-03-10");
  // The 731 days include today, so the oldest day kept lies 730 days back.
  EXPECT_EQ(v["keepDays"], 731);
  EXPECT_EQ(v["names"], (nlohmann::json{{"app\"q", "Q\n"}, {"quodex", "Quodex"}}));
  // These are the thirteen members spelled out in the file text above, so a field added to the
  // view has to be added here too.
  EXPECT_EQ(v["rows"][0].size(), 13u);
}

// The second recording would wrap plain 64-bit sums: input to UINT64_MAX - 1 and cost, with 5
// added, to 4. A full counter stays at its maximum, while the small ones in the same row go on
// adding, 1 + 1 = 2.
TEST_F(Book, SumsSaturate) {
  auto book = open();
  Measured huge = Measured::reported(UsageCounts{UINT64_MAX, UINT64_MAX, 1, 1, 1});
  record(*book, "a", std::nullopt, "m", huge, UsageCost::micros(UINT64_MAX));
  record(*book, "a", std::nullopt, "m", huge, UsageCost::micros(5));
  nlohmann::json row = view(*book)["rows"][0];
  EXPECT_EQ(row["input"], UINT64_MAX);
  EXPECT_EQ(row["output"], UINT64_MAX);
  EXPECT_EQ(row["costMicros"], UINT64_MAX);
  EXPECT_EQ(row["cacheRead"], 2u);
  EXPECT_EQ(row["requests"], 2u);
}

TEST_F(Book, KeepWindow) {
  // 2024-03-10 is 730 days before 2026-03-10, 2024-03-09 731.
  EXPECT_EQ(days_before("2026-03-10", 730), "2024-03-10");
  EXPECT_EQ(days_before("2026-03-10", 731), "2024-03-09");
  // 2024 is a leap year, so the day before the first of March is the 29th.
  EXPECT_EQ(days_before("2024-03-01", 1), "2024-02-29");
  // A text that is no date, here with month 13, gives an empty string.
  EXPECT_EQ(days_before("2026-13-01", 1), "");
  EXPECT_EQ(days_before("", 1), "");

  auto row = [](const char* day) {
    return std::string(R"({"day":")") + day + R"(","app":"a","model":"m","input":1,"output":1,"requests":1})";
  };
  write_text(file, "{\"rows\":[" + row("2024-03-09") + "," + row("2024-03-10") + "," + row("2026-03-10") + "]}");
  auto book = open();
  // Loading already applies the window: of the three rows in the file, the one 731 days back is
  // gone.
  EXPECT_EQ(view(*book)["rows"].size(), 2u);
  EXPECT_EQ(view(*book)["rows"][0]["day"], "2024-03-10");

  // A day later the older row goes when the next new row is made, not on a
  // booking into today's row.
  now = local(2026, 3, 11);
  // On the 11th the oldest day allowed becomes 2024-03-11. This booking makes a new row and drops
  // the one of 2024-03-10, so the count stays at two.
  record(*book, "a", std::nullopt, "m", kOne, UsageCost::free());
  nlohmann::json rows = view(*book)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["day"], "2026-03-10");
  EXPECT_EQ(rows[1]["day"], "2026-03-11");
}

TEST_F(Book, MidnightAndAClockSetBack) {
  auto book = open();
  now = local(2026, 3, 10, 23, 59, 59);
  record(*book, "a", std::nullopt, "m", kOne, UsageCost::free());
  record(*book, "a", std::nullopt, "m2", kOne, UsageCost::free());
  now = local(2026, 3, 11, 0, 0, 1);
  record(*book, "a", std::nullopt, "m", kOne, UsageCost::free());
  // Back on the 10th, the m row from before midnight is not taken up again, although day, app and
  // model match. A new row is added at the end and the second booking goes into it, so these three
  // fields do not identify a row uniquely.
  now = local(2026, 3, 10, 18);
  record(*book, "a", std::nullopt, "m", kOne, UsageCost::free());
  record(*book, "a", std::nullopt, "m", kOne, UsageCost::free());
  nlohmann::json rows = view(*book)["rows"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["day"], "2026-03-10");
  EXPECT_EQ(rows[0]["requests"], 1u);
  EXPECT_EQ(rows[2]["day"], "2026-03-11");
  EXPECT_EQ(rows[3]["day"], "2026-03-10");
  EXPECT_EQ(rows[3]["model"], "m");
  EXPECT_EQ(rows[3]["requests"], 2u);
}

TEST_F(Book, Labels) {
  auto book = open();
  record(*book, "a", "Alpha", "m", kOne, UsageCost::free());
  // A label of nothing but blanks, the no-break space included, counts as none and leaves "Alpha"
  // in place.
  record(*book, "a", " \t\u00a0", "m", kOne, UsageCost::free());
  record(*book, "a", std::nullopt, "m", kOne, UsageCost::free());
  EXPECT_EQ(view(*book)["names"], (nlohmann::json{{"a", "Alpha"}}));
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += i % 2 ? "é" : "x";
  record(*book, "b", hundred, "m", kOne, UsageCost::free());
  // The limit is 80 characters, not bytes. With é taking two bytes in UTF-8, the expected text has
  // 40 + 80 = 120 bytes, and a cut after byte 80 would split an é.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += i % 2 ? "é" : "x";
  EXPECT_EQ(view(*book)["names"]["b"], eighty);
}

TEST_F(Book, FilesThatLoadAndFilesThatDoNot) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t rows;
  };
  const char* ok_row = R"({"day":"2026-03-10","app":"a","model":"m","input":1,"output":2,"requests":3})";
  std::vector<std::string> keep;
  // The cases hold c_str() pointers into these strings. Should the vector grow, short strings
  // would move together with their text and leave those pointers dangling, so raise the reserve
  // before calling s more than eight times.
  keep.reserve(8);
  auto s = [&keep](std::string t) { return keep.emplace_back(std::move(t)).c_str(); };
  // A missing creditMilli reads as 0, but requests is required. One bad row rejects the whole
  // file: the negative counter comes after a good row, and still nothing is loaded.
  std::vector<Case> cases = {
      {"without creditMilli and the other counters", s(std::string(R"({"rows":[)") + ok_row + "]}"), 1},
      {"names alone", R"({"names":{"a":"A"},"other":1})", 0},
      {"the array form", s(std::string("[[") + ok_row + R"(],{"a":"A"}])"), 1},
      {"a row without requests", R"({"rows":[{"day":"2026-03-10","app":"a","model":"m","input":1,"output":2}]})", 0},
      {"a negative counter",
       s(std::string(R"({"rows":[)") + ok_row +
         R"(,{"day":"d","app":"a","model":"m","input":-1,"output":2,"requests":3}]})"),
       0},
      {"text after the value", s(std::string(R"({"rows":[)") + ok_row + "]} x"), 0},
      {"not JSON", "{rows", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file, c.text);
    auto book = open();
    nlohmann::json rows = view(*book)["rows"];
    EXPECT_EQ(rows.size(), c.rows);
    if (c.rows == 1) EXPECT_EQ(rows[0]["creditMilli"], 0u);
    // A book that loaded empty is not written back.
    ASSERT_TRUE(flush(*book));
    // This holds for the files that gave a row as well: loading is no change, so even the old
    // array form stays as it was.
    EXPECT_EQ(slurp(file), c.text);
  }
}

TEST_F(Book, FlushWritesOnlyAChangedBook) {
  auto book = open();
  ASSERT_TRUE(flush(*book));
  EXPECT_FALSE(fs::exists(file));
  record(*book, "a", std::nullopt, "m", kOne, UsageCost::free());
  ASSERT_TRUE(flush(*book));
  // With the file gone, a flush that wrote without need would show by creating it again.
  fs::remove(file);
  ASSERT_TRUE(flush(*book));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(reset(*book));
  EXPECT_EQ(slurp(file), R"({"rows":[],"names":{}})");
}

TEST_F(Book, AFailedWriteIsRetriedByTheNextFlush) {
  auto book = open();
  record(*book, "a", std::nullopt, "m", kOne, UsageCost::free());
  // A folder in the file's place: the temp file is written, the rename fails.
  fs::create_directories(file / "in-the-way");
  auto failed = flush(*book);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FailureKind::io);
  fs::remove_all(file);
  // Nothing was recorded since the failure, so this write happens only because the failed flush
  // left the book marked as changed.
  ASSERT_TRUE(flush(*book));
  EXPECT_NE(slurp(file).find(R"("app":"a")"), std::string::npos);
}

// The first write waits until a reset has had every chance to land; the
// flush that copied the rows before the reset must not write them after it.
TEST_F(Book, AResetDuringAFlushStaysAReset) {
  // Guards the two flags and the counter, which the writer callback shares with the test's own
  // thread.
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;
  bool release = false;
  int writes = 0;
  auto book = load_from(
      file, [this] { return now; },
      [&](const fs::path& f, std::string_view bytes) {
        {
          std::unique_lock lock(mu);
          // Only the first write, the one from the flush, stops here; a write by the reset goes
          // straight through.
          if (writes++ == 0) {
            writing = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
          }
        }
        return files::write(f, bytes);
      });
  record(*book, "a", "A", "m", kOne, UsageCost::free());
  std::thread flusher([&] { EXPECT_TRUE(flush(*book)); });
  {
    std::unique_lock lock(mu);
    // The reset may start only once the flush is inside its write and thus already holds its copy
    // of the rows.
    cv.wait(lock, [&] { return writing; });
  }
  std::thread resetter([&] { EXPECT_TRUE(reset(*book)); });
  // Leaves time for a reset that does not wait for the flush to write its empty book too early.
  // The old rows would then land on top of it and the last check would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  flusher.join();
  resetter.join();
  // One write by the flush and one by the reset; the empty file shows that the reset's came last.
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(slurp(file), R"({"rows":[],"names":{}})");
}

}  // namespace
}  // namespace tessivar::usage
