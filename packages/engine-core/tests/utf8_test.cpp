/*
 * Pins down how broken UTF-8 is repaired, stepped over, detected and measured, and how white space
 * and character counts work on top of that. make_valid and next_or_replacement treat a cut
 * character differently, and separate tables hold each to its own rule. is_valid is checked
 * against make_valid instead of a list of answers, so the two cannot drift apart on these inputs.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace tessivar::utf8 {
namespace {

// One mark stands for the longest start of a character that could still have become valid. E2 82
// could, so it gives one mark; C0 can begin nothing, so C0 80 gives two.
TEST(MakeValid, ReplacesEachMaximalInvalidSubsequence) {
  // U+FFFD, the replacement character, in UTF-8.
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

// Unlike make_valid, a cut character is not taken as one piece: E2 82 gives two marks here and one
// there.
TEST(NextOrReplacement, StepsOverEachCharacterAndEachBrokenByteAlone) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  const Case cases[] = {
      {"", U""},
      {"a\xC3\xA9\xF0\x9F\x98\x80", U"a\u00e9\U0001F600"},
      {"a\x80z", U"a\uFFFDz"},
      {"\xE2\x82", U"\uFFFD\uFFFD"},  // cut short at the end: each byte alone
      {"\xFF\xFE", U"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    std::u32string got;
    // The call moves i forward itself, so the loop has no step of its own; a call that left i in
    // place would never end.
    for (std::size_t i = 0; i < c.in.size();) got.push_back(next_or_replacement(c.in, i));
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(code_points(c.in), c.out) << c.in;
  }
}

TEST(IsValid, AgreesWithMakeValid) {
  // Includes the edges: F4 8F BF BF is U+10FFFF, the last code point, EF BF BF is U+FFFF and still
  // well formed, and E0 9F 80 is an overlong U+07C0.
  const std::string_view cases[] = {"",
                                    "plain",
                                    "gr\xC3\xBC\xC3\x9F",
                                    "\xF0\x9F\x98\x80",
                                    "a\x80z",
                                    "\xC0\x80",
                                    "\xED\xA0\x80",
                                    "\xF4\x90\x80\x80",
                                    "abc\xE2\x82",
                                    "\xF4\x8F\xBF\xBF",
                                    "\xEF\xBF\xBF",
                                    "\xE0\x9F\x80"};
  for (std::string_view c : cases) EXPECT_EQ(is_valid(c), make_valid(c) == c) << c;
}

TEST(UnfinishedTail, CountsOnlyACharacterCutShortAtTheEnd) {
  // The tail is the number of bytes to hold back until more input comes: after "ab", E2 82 lacks
  // one byte, so 2. Text that no further byte could mend gives 0.
  const struct {
    std::string_view in;
    std::size_t tail;
  } cases[] = {
      {"", 0},
      {"ab\xE2\x82\xAC", 0},          // whole
      {"ab\xE2", 1},
      {"ab\xE2\x82", 2},
      {"\xF0\x9F\x98", 3},
      {"\xC3", 1},
      {"a\xFF", 0},                   // never a lead byte
      {"\xC0", 0},                    // only ever overlong
      {"\xE0\x80", 0},                // overlong already
      {"\xED\xA0", 0},                // a surrogate already
      {"\x80\xE2\x82", 0},            // broken before the tail
      {"\xE2x\xE2", 0},               // broken before the tail
  };
  for (const auto& c : cases) EXPECT_EQ(unfinished_tail(c.in), c.tail) << c.in;
}

TEST(WhiteSpace, OneTableForTrimCollapseAndSearch) {
  // U+00A0 and U+3000 are white space; U+200B (zero width) is not.
  EXPECT_EQ(trim_space(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(trim_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  // The end only: indentation stays, and a broken last byte is no space.
  EXPECT_EQ(trim_space_end("  x y\xE3\x80\x80\r\n"), "  x y");
  EXPECT_EQ(trim_space_end(" \t "), "");
  EXPECT_EQ(trim_space_end("x\xC2"), "x\xC2");
  // U+2028 counts as white space too. The literal is split because a hex escape would otherwise
  // take the following "c" as another digit.
  EXPECT_EQ(collapse_space("  a \xC2\xA0\t b\xE2\x80\xA8"
                           "c  "),
            "a b c");
  EXPECT_EQ(collapse_space(" \n "), "");
  EXPECT_TRUE(
      has_space("a\xE3\x80\x80"
                "b"));
  EXPECT_FALSE(
      has_space("a\xE2\x80\x8B"
                "b\xFF"));
  // The answer is the byte length of the white space at that offset: 2 for U+00A0, and 0 for a
  // letter or an offset past the end.
  EXPECT_EQ(space_at("a\xC2\xA0", 1), 2u);
  EXPECT_EQ(space_at("a\xC2\xA0", 0), 0u);
  EXPECT_EQ(space_at("a", 5), 0u);
  EXPECT_EQ(count_chars("\xC3\xBC\xF0\x9F\x98\x80"
                        "a"),
            3u);
  // The limit counts characters, not bytes: two characters keep 2 + 4 = 6 bytes.
  EXPECT_EQ(first_chars("\xC3\xBC\xF0\x9F\x98\x80"
                        "a",
                        2),
            "\xC3\xBC\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(PathText, MakesPathBytesValid) {
  // E9 opens a three-byte character that never follows, so it turns into one mark.
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/caf\xE9")), "/tmp/caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tessivar::utf8
