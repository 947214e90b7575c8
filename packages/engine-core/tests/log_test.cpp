/*
 * Checks the engine's log by writing messages and reading the file back: the form of a line, the
 * size past which the file starts over, the silence when its folder cannot be made, and the place
 * and permissions of the default file. Each test has its own temp folder or temp HOME, so no lines
 * carry over. The time stamps cannot be known beforehand, so patterns match them.
 */
#include "files/log.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

namespace tessivar::main {
namespace {

using namespace testing;

// Reads the wall clock, because the stamps are compared with it as Unix milliseconds.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Log, LineIsMillisecondsSpaceMessageLineFeed) {
  TempDir dir;
  auto file = dir / "logs/engine.log";
  long long before = now_ms();
  log_to(file, "first line");
  // A line feed inside a message is written as it is, so this entry spans two lines and only the
  // first has a stamp.
  log_to(file, "two\nlines \"as given\"");
  long long after = now_ms();

  std::smatch m;
  std::string text = slurp(file);
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("([1-9][0-9]*) first line\n([1-9][0-9]*) two\nlines "
                                          "\"as given\"\n")))
      << text;
  // The bounds are inclusive, since both writes and both clock readings may fall in the same
  // millisecond.
  for (int i : {1, 2}) {
    long long ms = std::stoll(m[i].str());
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
  }
}

// The size is judged before the new line is added: a file of exactly the limit is kept and grows
// past it, and one byte more makes the file start over.
TEST(Log, StartsAnewOnlyPastTheLimit) {
  const struct {
    std::uintmax_t size;
    bool kept;
  } cases[] = {{kLogLimitBytes, true}, {kLogLimitBytes + 1, false}};
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir / "engine.log";
    // The filler has no line feed, so in the kept case the first one found must be the very last
    // byte.
    std::string old(c.size, 'x');
    std::ofstream(file, std::ios::binary) << old;
    log_to(file, "next");
    std::string text = slurp(file);
    std::string expected_tail = " next\n";
    ASSERT_TRUE(text.ends_with(expected_tail)) << c.size;
    if (c.kept) {
      EXPECT_TRUE(text.starts_with(old));
      EXPECT_EQ(text.find('\n'), text.size() - 1);
    } else {
      EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+ next\n"))) << text.substr(0, 40);
    }
  }
}

TEST(Log, FolderThatCannotBeCreatedIsQuiet) {
  TempDir dir;
  // A regular file in the folder's place makes the creation fail whatever the user's rights are.
  std::ofstream(dir / "blocker") << "a file where the logs folder would go";
  log_to(dir / "blocker/logs/engine.log", "lost");
  EXPECT_FALSE(std::filesystem::exists(dir / "blocker/logs"));
  EXPECT_EQ(slurp(dir / "blocker"), "a file where the logs folder would go");
}

TEST(Log, WritesIntoTheEngineLogsFolder) {
  TempHome home;
  log("hello");
  std::string text = slurp(home.path() / ".tessivar/engine/logs/engine.log");
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+ hello\n"))) << text;
  // Folders it creates are private like every folder of ours.
  for (const char* folder : {".tessivar", ".tessivar/engine", ".tessivar/engine/logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat((home.path() / folder).c_str(), &st), 0) << folder;
    // The mask keeps the set-id and sticky bits too, so exactly 0700 passes.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

}  // namespace
}  // namespace tessivar::main
