/*
 * Checks that a Result made from a plain value tests true and one made from Err tests false, even
 * when both sides are std::string and only the Err wrapper tells them apart.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessivar {
namespace {

Result<int, std::string> half(int n) {
  if (n % 2) return Err(std::string("odd"));
  return n / 2;
}

TEST(Result, HoldsValueOrError) {
  auto a = half(4);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "odd");
  EXPECT_EQ(b.value_or(7), 7);
}

TEST(Result, SameTypeForValueAndErrorStaysUnambiguous) {
  Result<std::string, std::string> ok = std::string("v");
  Result<std::string, std::string> bad = Err(std::string("e"));
  EXPECT_TRUE(ok);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "e");
}

}  // namespace
}  // namespace tessivar
