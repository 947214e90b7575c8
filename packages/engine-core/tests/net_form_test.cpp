// The one percent-decoding that the query readers, path parameters and the
// URL host parser share: what counts as an escape, where it may end.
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

}  // namespace
}  // namespace tessivar::net
