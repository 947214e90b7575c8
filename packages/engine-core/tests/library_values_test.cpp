/*
 * Checks the library's small text helpers: media types from paths, data URLs, SVG previews,
 * clipped text, timestamps, numbers cut from a byte range, and item ids. Apart from the SVG test,
 * each test walks a table of inputs with the result expected for them. No state passes between
 * rows, so a new rule needs only a new row. A row that expects nullopt pins an input the helper
 * must turn down without throwing. The loops use EXPECT and print the input, so one bad row does
 * not hide those after it.
 */
#include "library/values.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tessivar::library {
namespace {

using std::nullopt;

// Letter case is ignored and only the last extension counts: "archive.tar.gz" is judged by "gz",
// which has no type here. A leading dot starts a name, not an extension, so ".png" has none, and
// "/x/a.png/.." names a folder above the file.
TEST(LibraryValues, MimeTypeByTheLastExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {"Photo.PNG", "image/png"},
      {"/a/b/shot.JpEg", "image/jpeg"},
      {"notes.md", "text/plain"},
      {"clip.webm", "video/webm"},
      {"scene.glb", "model/gltf-binary"},
      {"/x/doc.json/", "application/json"},  // a trailing separator names the same file
      {"/x/doc.json/.", "application/json"},
      {"archive.tar.gz", nullopt},
      {".png", nullopt},
      {"name.", nullopt},
      {"voice.mp3", nullopt},
      {"/x/a.png/..", nullopt},
      {"/", nullopt},
      {"", nullopt},
      {"bad.p\xffg", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

// The first comma ends the head, so the comma in "1,2" stays in the SVG payload. The media type is
// the head up to its first semicolon, and an empty one becomes application/octet-stream. The
// payload is decoded only after a lowercase ";base64"; with ";BASE64" the text "aGk=" comes back
// as it stands.
TEST(LibraryValues, DataUrls) {
  struct Case {
    std::string text;
    std::optional<DataUrl> url;
  };
  const Case cases[] = {
      {"data:image/png;base64,aGVsbG8=", DataUrl{"hello", "image/png"}},
      {"data:,hello", DataUrl{"hello", "application/octet-stream"}},
      {"data:image/svg+xml;utf8,<svg a=\"1,2\"/>", DataUrl{"<svg a=\"1,2\"/>", "image/svg+xml"}},
      {"data:text/plain;charset=x;base64,aGk=", DataUrl{"hi", "text/plain"}},
      {"data:a,b%20c", DataUrl{"b%20c", "a"}},  // no percent-decoding
      {"data:;BASE64,aGk=", DataUrl{"aGk=", "application/octet-stream"}},
      {"data:;base64,", DataUrl{"", "application/octet-stream"}},
      {"DATA:,x", nullopt},
      {"data:image/png", nullopt},
      {"data:image/png;base64,aGVsbG8", nullopt},  // padding required
      {"data:image/png;base64,aGVs bG8=", nullopt},
      {"image/png;base64,aGk=", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_data_url(c.text), c.url) << c.text;
}

TEST(LibraryValues, InlineSvgAndTheSvgMember) {
  EXPECT_EQ(inline_svg("<svg/>"), (InlinePreview{"<svg/>", "image/svg+xml"}));
  nlohmann::json logo = {{"kind", "svg"}, {"svg", "<svg/>"}};
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(find_svg_key(logo), nullptr);
  EXPECT_EQ(*find_svg_key(logo), "<svg/>");
  // A missing member and a value that is no object both give a null pointer, so the caller need
  // not test the JSON's type first.
  EXPECT_EQ(find_svg_key(nlohmann::json{{"kind", "svg"}}), nullptr);
  EXPECT_EQ(find_svg_key(nlohmann::json("svg")), nullptr);
}

// The limit of 5 counts characters, not bytes: six two-byte letters keep five. The ellipsis comes
// on top of the limit. Outer white space goes before counting, so seven characters with a wide
// space at each end still return "abcde" uncut.
TEST(LibraryValues, ClipTextCountsCharactersAndTrims) {
  struct Case {
    std::string text;
    std::string clipped;
  };
  const Case cases[] = {
      {"  abc  ", "abc"},
      {"abcdef", "abcde\u2026"},
      {"abcd efgh", "abcd\u2026"},  // the space before the cut goes
      {"abcde", "abcde"},
      {"\u3000abcde\u2003", "abcde"},  // Unicode white space, not only ASCII
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u2026"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clip_text(c.text, 5), c.clipped) << c.text;
}

// An offset is taken off the local time: 14:34:56+02:00 and 10:04:56-02:30 are both 12:34:56 UTC.
// Fraction digits count by place, so .5 is 500 ms and .05 is 50 ms, and digits past the third are
// cut, not rounded. One minute east of UTC at the epoch would be -60000, which the unsigned result
// cannot hold, hence nullopt.
TEST(LibraryValues, TimestampsByBytePosition) {
  constexpr std::uint64_t kLeap = 1709210096000;  // 2024-02-29T12:34:56Z
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"2024-02-29T12:34:56.789Z", kLeap + 789},
      {"2024-02-29 12:34:56", kLeap},
      {"2024-02-29T14:34:56+02:00", kLeap},
      {"2024-02-29T10:04:56-02:30", kLeap},
      {"2024-02-29T12:34:56+0200", kLeap},  // five bytes from the sign: UTC
      {"2024-02-29T12:34:56.123456Z", kLeap + 123},
      {"2024-02-29T12:34:56.Z", kLeap},
      {"2024-02-29T12:34:56.05", kLeap + 50},
      {"2024-02-29T12:34:56junk", kLeap},
      {"1970-01-01T00:00:00-00:01", 60000},
      {"1970-01-01T00:00:00+00:01", nullopt},  // before 1970
      {"1969-12-31T23:59:59Z", nullopt},
      {"2024-02-29", nullopt},
      {"2024-02-29T12:34:56+ab:00", nullopt},
      {"2024-02-29T12:34:56+-1:00", nullopt},
      {"2024/02/29T12:34:56", nullopt},
      {"2024-02-29X12:34:56", nullopt},
      {"2024-02-29T1a:34:56", nullopt},
      {"2024-02-29T12:34:5\u00e9", nullopt},  // the field ends inside a character
      {"2024-13-01T00:00:00Z", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.ms) << c.text;
}

// The range is half open and in bytes: 1 to 3 of "12345" is "23". A range that is reversed or runs
// past the text is refused, not clamped. Both ends of the signed 64-bit range parse, and one above
// the maximum gives nullopt instead of wrapping. In the last row the range starts on the second
// byte of a two-byte letter.
TEST(LibraryValues, NumbersInAByteRange) {
  struct Case {
    std::string text;
    std::size_t start, end;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"12345", 1, 3, 23},
      {"-5", 0, 2, -5},
      {"+5", 0, 2, 5},
      {"9223372036854775807", 0, 19, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", 0, 20, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 0, 19, nullopt},
      {"+", 0, 1, nullopt},
      {"", 0, 0, nullopt},
      {"12", 1, 5, nullopt},
      {"12", 2, 1, nullopt},
      {"1 2", 0, 3, nullopt},
      {"--1", 0, 3, nullopt},
      {"\u00e91", 1, 3, nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_number_at(c.text, c.start, c.end), c.value) << c.text;
}

TEST(LibraryItemIds, KindByFormAlone) {
  // The longest key accepted; the row that adds one more "k" makes 81 characters and must fail.
  std::string key80(80, 'k');
  struct Case {
    std::string id;
    std::optional<ItemKind> kind;
  };
  const Case cases[] = {
      {"image:abc", ItemKind::Image},
      {"voice:a_b-C9", ItemKind::Voice},
      {"image:" + key80, ItemKind::Image},
      {"file:0123456789abcdef0123456789abcdef", ItemKind::File},
      {"Image:abc", nullopt},
      {"image:", nullopt},
      {"image:a b", nullopt},
      {"image:\u00e9", nullopt},
      {"image:" + key80 + "k", nullopt},
      {"image:a:b", nullopt},
      {"picture:abc", nullopt},
      {"abc", nullopt},
  };
  // Only the text of the id is passed in, so a kind says nothing about whether such an item
  // exists.
  for (const Case& c : cases) EXPECT_EQ(kind_of_id(c.id), c.kind) << c.id;
}

}  // namespace
}  // namespace tessivar::library
