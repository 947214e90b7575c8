#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessivar::ascii {
namespace {

// Every byte, so the neighbours of each range and the bytes above 0x7F
// (negative as char) are covered, whatever the locale says of them.
TEST(AsciiClasses, OnlyAToZAndZeroToNineWhateverTheByte) {
  const std::string uppers = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string lowers = "abcdefghijklmnopqrstuvwxyz";
  const std::string digits = "0123456789";
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    bool is_up = uppers.find(c) != std::string::npos;
    bool is_low = lowers.find(c) != std::string::npos;
    bool is_dig = digits.find(c) != std::string::npos;
    SCOPED_TRACE(b);
    EXPECT_EQ(is_upper(c), is_up);
    EXPECT_EQ(is_lower(c), is_low);
    EXPECT_EQ(is_alpha(c), is_up || is_low);
    EXPECT_EQ(is_digit(c), is_dig);
    EXPECT_EQ(is_alnum(c), is_up || is_low || is_dig);
    EXPECT_EQ(is_alnum_or(c, "-_"), is_up || is_low || is_dig || c == '-' || c == '_');
    EXPECT_EQ(is_alnum_or(c, ""), is_alnum(c));
  }
}

}  // namespace
}  // namespace tessivar::ascii
