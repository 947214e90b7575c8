// The pull table's ownership rule: a task that ends removes only its own
// entry, so an older pull ending late never drops a newer one.
#include "pull_api/pull_api.hpp"
#include "pull_api/pulls.hpp"

#include <gtest/gtest.h>

namespace tessivar::pull_api {
namespace {

TEST(PullTableTest, AnEndingTaskRemovesOnlyItsOwnEntry) {
  PullTable table;
  auto lock = table.lock();
  std::uint64_t older = table.next_id_locked();
  table.put_locked("m", {older, {}});
  // An ended entry (a handle that never ran counts as ended) is replaced.
  EXPECT_FALSE(table.running_locked("m"));
  std::uint64_t newer = table.next_id_locked();
  EXPECT_NE(newer, older);
  table.put_locked("m", {newer, {}});
  EXPECT_FALSE(table.remove_own_locked("m", older));
  lock.unlock();
  EXPECT_EQ(table.names(), std::vector<std::string>{"m"});
  lock.lock();
  EXPECT_TRUE(table.remove_own_locked("m", newer));
  lock.unlock();
  EXPECT_TRUE(table.names().empty());
  EXPECT_FALSE(table.take("m"));
}

TEST(PullTableTest, ModelNames) {
  const struct {
    std::string given;
    std::optional<std::string> name;
  } cases[] = {
      {"  qwen3:8b \n", "qwen3:8b"},
      {"\u3000qwen3:8b\u2003", "qwen3:8b"},  // Unicode whitespace around
      {"", std::nullopt},
      {"qwen3:\t8b", std::nullopt},
      {"qwen3:\u00a08b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x1f", std::nullopt},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::nullopt},
      {"\xc3\xa9" + std::string(198, 'x'), "\xc3\xa9" + std::string(198, 'x')},  // 200 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(valid_model_name(c.given), c.name);
  }
}

}  // namespace
}  // namespace tessivar::pull_api
