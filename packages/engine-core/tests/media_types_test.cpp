/*
 * Checks the shared table of media types: lookups from extension to type and back, the table's own
 * rules, and the recognition of images by their first bytes. type_of and extension_of take a mask
 * of caller sets and answer from rows that belong to them. sniff_image needs neither extension nor
 * mask, only the head of the data.
 */
#include "base/media_types.hpp"

#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::media_types {
namespace {

using std::nullopt;

// Each caller's set, as its answers were before the table was shared: the
// viewer refuses audio, video and web sources, the library audio and web
// pages, the brand kit all but its six picture types.
TEST(MediaTypes, EachSetAnswersOnlyForItsOwnTypes) {
  struct Case {
    std::string_view extension;
    unsigned sets;
    std::optional<std::string_view> type;
  };
  // Extensions match in any case but otherwise exactly: a leading dot or a trailing space finds
  // nothing. The ogg rows show that kAnySet reaches further than viewer and library joined.
  const Case cases[] = {
      {"png", kAnySet, "image/png"},
      {"PNG", kViewer, "image/png"},
      {"JpEg", kLibrary, "image/jpeg"},
      {"md", kViewer, "text/plain"},
      {"md", kLibrary, "text/plain"},
      {"html", kViewer, "text/html"},
      {"html", kLibrary, nullopt},
      {"csv", kLibrary, nullopt},
      {"bmp", kLibrary, nullopt},
      {"avif", kLibrary, nullopt},
      {"avif", kBrand, "image/avif"},
      {"jpeg", kBrand, nullopt},
      {"pdf", kBrand, nullopt},
      {"mp4", kLibrary, "video/mp4"},
      {"mp4", kViewer, nullopt},
      {"glb", kLibrary, "model/gltf-binary"},
      {"glb", kViewer, nullopt},
      {"ogg", kAnySet, "audio/ogg"},
      {"ogg", kViewer | kLibrary, nullopt},
      {"mp3", kAnySet, nullopt},
      {"js", kAnySet, "text/javascript"},
      {"js", kViewer, nullopt},
      {"woff2", kAnySet, "font/woff2"},
      {"", kAnySet, nullopt},
      {".png", kAnySet, nullopt},
      {"png ", kAnySet, nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(type_of(c.extension, c.sets), c.type) << c.extension << " in " << c.sets;
}

TEST(MediaTypes, OneRowAnExtensionAndTheBrandKitsOrder) {
  std::set<std::string_view> seen;
  std::vector<std::string_view> brand;
  for (const MediaType& row : table()) {
    // insert reports false for an extension already seen, so a repeated row fails and is named.
    EXPECT_TRUE(seen.insert(row.extension).second) << row.extension;
    EXPECT_EQ(ascii::lower(row.extension), row.extension);
    if ((row.sets & kBrand) != 0) brand.push_back(row.extension);
  }
  // This is the order of the rows in the table, so moving a brand row there fails here.
  EXPECT_EQ(brand, (std::vector<std::string_view>{"png", "jpg", "webp", "gif", "avif", "svg"}));
  EXPECT_EQ(extension_of("image/jpeg", kBrand), "jpg");
  EXPECT_EQ(extension_of("image/bmp", kBrand), nullopt);
  EXPECT_EQ(extension_of("Image/png", kBrand), nullopt);  // types compare exactly
}

TEST(MediaTypes, ImagesByTheirLeadingBytes) {
  struct Case {
    std::string head;
    std::optional<std::string_view> type;
  };
  // Explicit lengths keep the zero bytes, at which a plain literal would end. Four bytes are
  // enough for PNG and three are not. WebP needs RIFF at the start and WEBP at offsets 8 to 11, so
  // the 11-byte head is one byte short.
  const Case cases[] = {
      {std::string(kPngSignature) + "IHDR", "image/png"},
      {"\x89PNG", "image/png"},
      {"\x89PN", nullopt},
      {std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "image/jpeg"},
      {"\xFF", nullopt},
      {"GIF89a", "image/gif"},
      {"GIF87a", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), nullopt},
      {std::string("RIFF\x10\0\0\0WEB", 11), nullopt},
      {"glTF", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_image(c.head), c.type) << c.head;
}

}  // namespace
}  // namespace tessivar::media_types
