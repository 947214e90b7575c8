#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace tessivar::utf8 {
namespace {

TEST(MakeValid, ReplacesEachMaximalInvalidSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", "a" + r + "z"},                          // stray continuation byte
      {"\xC0\x80", r + r},                                // overlong NUL
      {"\xED\xA0\x80", r + r + r},                        // UTF-16 surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},                // above U+10FFFF
      {"\xE2\x82", r},                                    // cut short at the end
      {"\xE2\x82x", r + "x"},                             // cut short before ASCII
      {"\xF0\x9F\x98", r},
      {"\xFF\xFE", r + r},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(make_valid(c.in), c.out) << c.in;
}

TEST(PathText, MakesPathBytesValid) {
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/caf\xE9")), "/tmp/caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tessivar::utf8
