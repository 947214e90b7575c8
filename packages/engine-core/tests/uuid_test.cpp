/*
 * Checks the shape and freshness of generated ids: plain version 4 UUIDs, the hyphenated form and
 * short ids. The values are random, so the tests look at fixed digits, length, alphabet and
 * repeats.
 */
#include "crypto/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessivar::crypto {
namespace {

bool all_lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(Uuid, V4SimpleForm) {
  std::set<std::string> seen;
  // Collects the variant digits seen; over 2000 ids, missing one of the four by chance is
  // practically impossible.
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 32u) << id;
    ASSERT_TRUE(all_lower_hex(id)) << id;
    ASSERT_EQ(id[12], '4') << id;
    // The variant's top two bits are 10, which leaves the digits 8, 9, a and b.
    ASSERT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
    variants.insert(id[16]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // Two bits of randomness stay in the variant digit.
  EXPECT_EQ(variants.size(), 4u);
}

TEST(Uuid, HyphenatedFormIsTheSimpleFormWithFourHyphens) {
  for (int i = 0; i < 200; ++i) {
    std::string id = uuid_v4_hyphenated();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t at : {8u, 13u, 18u, 23u}) ASSERT_EQ(id[at], '-') << id;
    std::string simple = id;
    std::erase(simple, '-');
    ASSERT_EQ(simple.size(), 32u) << id;
    ASSERT_TRUE(all_lower_hex(simple)) << id;
    // The hyphens before them move the version digit from 12 to 14 and the variant digit from 16
    // to 19.
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  }
  EXPECT_NE(uuid_v4_hyphenated(), uuid_v4_hyphenated());
}

TEST(Uuid, ShortIdsAreFreshPrefixes) {
  // Even six digits give 16^6, about 16.8 million values, so two equal draws in a row are very
  // unlikely.
  for (std::size_t digits : {12u, 10u, 6u}) {
    std::string a = short_id(digits);
    EXPECT_EQ(a.size(), digits);
    EXPECT_TRUE(all_lower_hex(a)) << a;
    EXPECT_NE(a, short_id(digits));
  }
}

}  // namespace
}  // namespace tessivar::crypto
