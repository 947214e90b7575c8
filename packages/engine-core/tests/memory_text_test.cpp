// The memory's shared text rules: kind words, project keys (with the ".."
// refusal that keeps two keys from naming one folder), tags, white space,
// full-text match texts, ids and the clock.
#include "memory/memory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessivar::memory {
namespace {

// White space around the word is trimmed and the whole word must match, so " Decision " is read
// and "projects" is not. The empty result tells an unknown word from a kind.
TEST(MemoryText, ParseKindReadsEveryWordOfEachKind) {
  struct Case {
    const char* text;
    std::optional<MemoryKind> kind;
  } cases[] = {
      {"project", MemoryKind::Project},
      {"rule", MemoryKind::Project},
      {" Decision ", MemoryKind::Project},
      {"user", MemoryKind::User},
      {"PREFERENCE", MemoryKind::User},
      {"\tEvent\n", MemoryKind::Episode},
      {"episode", MemoryKind::Episode},
      {"skill", MemoryKind::Skill},
      {"recipe", MemoryKind::Skill},
      {"projects", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"memo", std::nullopt},
      {"SKİLL", std::nullopt},  // only A-Z fold
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kind(c.text), c.kind) << "'" << c.text << "'";
}

// Several input words share one stored word: "rule" parses to Project and is stored as "project".
TEST(MemoryText, KindNamesAreTheStoredWords) {
  EXPECT_EQ(kind_name(MemoryKind::Project), "project");
  EXPECT_EQ(kind_name(MemoryKind::User), "user");
  EXPECT_EQ(kind_name(MemoryKind::Episode), "episode");
  EXPECT_EQ(kind_name(MemoryKind::Skill), "skill");
}

// A drive path is trimmed, its backslashes become slashes, it is lower-cased and loses its last
// slash: "C:\Users\Me\Proj\" gives "c:/users/me/proj". A root keeps its slash, as "C:\" gives
// "c:/". Relative texts get no key.
TEST(MemoryText, NormalizeProjectMakesOneKeyPerFolder) {
  // "c:/" and 1021 letters make 1024 characters, the longest key accepted; one more letter is
  // refused.
  std::string drive_1024 = "c:/" + std::string(1021, 'a');
  std::string drive_1025 = "c:/" + std::string(1022, 'a');
  struct Case {
    std::string text;
    std::optional<std::string> key;
  } cases[] = {
      {"C:\\Users\\Me\\Proj\\", "c:/users/me/proj"},
      {"C:\\", "c:/"},
      {"\\\\Server\\Share\\Docs", "//server/share/docs"},
      {"/home/Me/proj/", "/home/Me/proj"},
      {"  /home/Me/proj  ", "/home/Me/proj"},
      {"///", "/"},
      {"/", "/"},
      {"D:\\Work\\App\\", "d:/work/app"},
      {"C:\\ÜBER\\Ä", "c:/über/ä"},  // Unicode lower case for drive paths
      {"/Ünï/X", "/Ünï/X"},           // a single slash keeps its case
      {"/a/...b/c", "/a/...b/c"},     // only a whole ".." component climbs
      {"proj\\sub", std::nullopt},
      {"a/", std::nullopt},
      {"a", std::nullopt},
      {"  ", std::nullopt},
      {"", std::nullopt},
      {"C:\\A\\..\\B", std::nullopt},  // no key reaches a folder through ".."
      {"/home/me/..", std::nullopt},
      {"/../etc", std::nullopt},
      {"/a/./b", std::nullopt},  // nor through "." or an empty step: one folder, one key
      {"/a//b", std::nullopt},
      {"c:\\a\\\\b", std::nullopt},
      {"\\\\server\\.\\share", std::nullopt},
      {"//", "/"},
      {"//server", "//server"},
      {"c:", "c:"},
      {drive_1024, drive_1024},
      {drive_1025, std::nullopt},
      {std::string("/home/a\0b", 9), std::nullopt},
  };
  // The last case passes its length of 9 explicitly, since a plain literal would end at the zero
  // byte and be the valid path "/home/a".
  for (const auto& c : cases) EXPECT_EQ(normalize_project(c.text), c.key) << "'" << c.text << "'";
}

// Each tag is lower-cased and stripped of characters outside letters, digits, "_" and "-", so
// "A+B" becomes "ab". Empty results and repeats are dropped after that, which is why " Garden "
// and "garden" give one tag. A tag is cut to 32 characters, and at most 8 are kept.
TEST(MemoryText, NormalizeTags) {
  using Tags = std::vector<std::string>;
  struct Case {
    Tags in;
    Tags out;
  } cases[] = {
      {{" Garden ", "garden", "A+B", "", "x y", "Ünï"}, {"garden", "ab", "xy", "ünï"}},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {{std::string(40, 'k')}, {std::string(32, 'k')}},
      {{"snake_case", "kebab-case", "x.y", "Ⅻ٣"}, {"snake_case", "kebab-case", "xy", "ⅻ٣"}},
      {{"!!", "  ", "A", "a"}, {"a"}},
      // The limit counts kept tags, so dropped ones leave room.
      {{"", "1", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_tags(c.in), c.out);
}

// Both ends are trimmed and each inner run becomes one space. Remembering compares texts in this
// form, so differently spaced copies merge.
TEST(MemoryText, CollapseWhitespace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  two\n\twords  ", "two words"},
      {"one", "one"},
      {" \r\n\t ", ""},
      {"", ""},
      {"a\xC2\xA0\xE2\x80\x83"
       "b",
       "a b"},  // no-break and em spaces are white space
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_whitespace(c.in), c.out) << c.in;
}

// Each term becomes a quoted prefix search, and OR lets an item match on one term alone. Quotes
// inside a term are removed, as they would end the FTS5 string early. No terms give an empty text.
TEST(MemoryText, FtsQueryQuotesPrefixTerms) {
  struct Case {
    std::vector<std::string> terms;
    const char* out;
  } cases[] = {
      {{"alpha", "beta"}, R"("alpha"* OR "beta"*)"},
      {{"say \"hi\""}, R"("say hi"*)"},
      {{}, ""},
      {{"one"}, R"("one"*)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_query(c.terms), c.out);
}

TEST(MemoryText, IdsAreTwelveHexDigitsAndDiffer) {
  std::string a = new_id(), b = new_id();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    // The size is checked first because an empty id would pass the digit check below.
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(MemoryText, NowIsTheEngineClock) {
  std::int64_t before = now_ms();
  // The bound is in milliseconds, so a clock that counted seconds would fall far below it.
  EXPECT_GT(before, 1'700'000'000'000);
  // Two calls can land in the same millisecond, so equal values must pass.
  EXPECT_GE(now_ms(), before);
}

}  // namespace
}  // namespace tessivar::memory
