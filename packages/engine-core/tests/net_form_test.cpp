// The one percent-decoding that the query readers, path parameters and the
// URL host parser share: what counts as an escape, where it may end; and the
// encoding of a value as one path segment.
#include "net/form.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessivar::net {
namespace {

TEST(PercentDecode, TakesOnlyWholeEscapesAndPlusOnlyInForms) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::string out;
  } cases[] = {
      {"a%41b", false, "aAb"},
      {"%41", false, "A"},          // an escape that ends the text
      {"%4", false, "%4"},          // cut short
      {"%", false, "%"},
      {"%zz%4g", false, "%zz%4g"},  // not hex
      {"%%41", false, "%A"},
      {"%2541", false, "%41"},      // decoded once
      {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"%ff", false, "\xff"},       // bytes, not text: callers check the UTF-8
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_as_space), c.out) << c.in;
}

// Whatever a value holds, it stays one segment: no "/", "?", "#" or "%"
// survives, and decoding gives the value back.
TEST(PathSegmentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"0123456789ab", "0123456789ab"},  // the ids the engine makes
      {"A-b_c.d~e", "A-b_c.d~e"},
      {"", ""},
      {"../../billing/hosted/usage", "..%2F..%2Fbilling%2Fhosted%2Fusage"},
      {"a b+c", "a%20b%2Bc"},
      {"100%", "100%25"},
      {"%2F", "%252F"},                  // an escape in the value is escaped again
      {"x?y=1#z", "x%3Fy%3D1%23z"},
      {"a\\b", "a%5Cb"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_segment_encode(c.in), c.out) << c.in;
    EXPECT_EQ(percent_decode(path_segment_encode(c.in)), c.in) << c.in;
  }
}

// Extra characters to keep stay; the ones that end or escape a segment are
// escaped even when asked for.
TEST(PathSegmentEncode, KeepsTheCharactersAskedFor) {
  const struct {
    std::string in;
    std::string keep;
    std::string out;
  } cases[] = {
      {"123456:ABC-DEF_x", ":", "123456:ABC-DEF_x"},
      {"123456:ABC-DEF_x", "", "123456%3AABC-DEF_x"},
      {"1:a/../b?c#d%2F", ":/?#%", "1:a%2F..%2Fb%3Fc%23d%252F"},
      {"a:b@c", ":@", "a:b@c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_segment_encode(c.in, c.keep), c.out) << c.in;
    EXPECT_EQ(percent_decode(path_segment_encode(c.in, c.keep)), c.in) << c.in;
  }
}

}  // namespace
}  // namespace tessivar::net
