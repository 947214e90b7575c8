/*
 * Checks how a URL query string becomes an ItemsQuery and how two helpers append memory fields to
 * JSON text. Parsing either yields a whole query or stops with a plain message that has no
 * position.
 */
#include "records/memory.hpp"

#include <gtest/gtest.h>

namespace tessivar::records {
namespace {

TEST(ItemsQuery, ReadsTheFiveKeysAndPassesOthersOver) {
  auto q = read_items_query("project=%2Fhome%2Fme%2Fp&scope=user&type=skill&q=a+b%20c&includeOld=true&x=1");
  // The message after the macro is evaluated only on failure, so error() is not called on a
  // successful result.
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->project, "/home/me/p");
  EXPECT_EQ(q->scope, "user");
  EXPECT_EQ(q->type, "skill");
  EXPECT_EQ(q->q, "a b c");
  EXPECT_TRUE(q->include_old);

  auto empty = read_items_query("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ItemsQuery{});
}

// A repeat is refused even when both values agree. A bare includeOld has no value and fails like
// any other word that is not exactly true or false.
TEST(ItemsQuery, RefusesRepeatsAndLooseBooleans) {
  struct Case {
    const char* query;
    const char* error;
  };
  const Case cases[] = {
      {"type=a&type=b", "duplicate field `type`"},
      {"includeOld=false&includeOld=false", "duplicate field `includeOld`"},
      {"includeOld=TRUE", "provided string was not `true` or `false`"},
      {"includeOld=1", "provided string was not `true` or `false`"},
      {"includeOld", "provided string was not `true` or `false`"},
  };
  for (const auto& c : cases) {
    auto q = read_items_query(c.query);
    ASSERT_FALSE(q) << c.query;
    EXPECT_EQ(q.error(), c.error) << c.query;
  }
}

TEST(ItemsQuery, DecodedBytesBecomeValidText) {
  // FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD, while C3 A9 is a valid
  // character and passes. A percent sign without two hex digits after it stays as it is.
  auto q = read_items_query("q=%FF%C3%A9&scope=100%");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->q, "\xEF\xBF\xBD\xC3\xA9");
  EXPECT_EQ(q->scope, "100%");
}

TEST(MemoryEntries, CompactTypeAndImportance) {
  // The caller supplies the braces. No comma may follow the opening one, and an importance of 0 is
  // still written.
  std::string out = "{";
  put_kind(out, MemoryKind::Episode, true);
  put_importance(out, 7);
  put_importance(out, 0);
  out += '}';
  EXPECT_EQ(out, R"({"type":"episode","importance":7,"importance":0})");
}

}  // namespace
}  // namespace tessivar::records
