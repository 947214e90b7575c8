// Colour names and the brand palette sentence of the creation prompt.
#include "pallex/palette.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessivar::pallex {
namespace {

// Runs tables of texts through the two palette functions: one names a single hex colour, the other
// builds a sentence from the colours of a brand document. Blanks and leading hashes are dropped
// and three digits are doubled, while four or five digits give no name. The sentence takes its
// colour words from the same names.
TEST(PallexPalette, NamesColours) {
  // An empty name means that the text is not read as a colour; that is an answer, not an error.
  struct Case {
    const char* text;
    std::optional<std::string> name;
  } cases[] = {
      {"#ffffff", "white"},
      {"FFF", "white"},
      {"  #fff\t", "white"},
      {"#808080", "gray"},
      {"#000", "black"},
      {"#1e3a8a", "dark blue"},
      {"#ff0000", "vivid red"},
      {"#fde68a", "light amber"},
      {"#f5f5dc", "pale yellow"},
      {"#d4c4a8", "warm beige"},
      {"##abc", "light sky blue"},      // read as aabbcc
      {"#1e3a8aff", "dark blue"},       // the alpha pair is not read
      {"1e3a8a; and more", "dark blue"},
      {"#12345", std::nullopt},
      {"#ffff", std::nullopt},
      {"#ggg000", std::nullopt},
      {"rgb(30, 58, 138)", std::nullopt},
      {"", std::nullopt},
      {"###", std::nullopt},
      // The grey ladder at its steps, and colours too faint or bright for a hue.
      {"#e6e6e6", "off-white"},
      {"#c0c0c0", "light gray"},
      {"#2e2e2e", "charcoal"},
      {"#2d2d2d", "black"},
      {"#7f7f80", "gray"},
      {"#fffaf5", "white"},
      // The warm neutrals, the dark orange turned brown, the red wrap-round.
      {"#a08060", "tan"},
      {"#604830", "brown"},
      {"#804000", "dark brown"},
      {"#ff0040", "vivid rose"},
      {"#ff0020", "vivid red"},
      // No modifier, and a muted one.
      {"#d08870", "coral"},
      {"#4080c0", "sky blue"},
      {"#5f8a5f", "muted green"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(color_name(c.text), c.name);
  }
}

TEST(PallexPalette, BuildsTheSentenceOfABrand) {
  // A value that is no text or no colour is left out and the rest still form a sentence, but a
  // background alone forms none. A colour that repeats the primary is dropped. The row with
  // rgb(1,2,3) needs its own raw string delimiter, because its text holds a bracket followed by a
  // quote, which would end the plain form.
  struct Case {
    const char* document;
    std::optional<std::string> sentence;
  } cases[] = {
      {R"({"colors":{"primary":"#1e3a8a","secondary":"#ff0000","accent":"#fde68a","background":"#ffffff"}})",
       "Color palette: dark blue main color, vivid red secondary color, light amber accents on a white background."},
      {R"({"colors":{"primary":"#1e3a8a","secondary":"#1e3a8a","background":"#1e3a8a"}})",
       "Color palette: dark blue main color."},
      {R"({"colors":{"primary":"#ff0000","background":"#e6e6e6"}})",
       "Color palette: vivid red main color on a off-white background."},
      {R"({"colors":{"primary":5,"secondary":"#ff0000","accent":"nope","extra":"#000"}})",
       "Color palette: vivid red secondary color."},
      {R"({"colors":{"accent":"#fde68a","background":7}})", "Color palette: light amber accents."},
      {R"({"colors":{"background":"#ffffff"}})", std::nullopt},
      {R"j({"colors":{"primary":1,"secondary":"rgb(1,2,3)"}})j", std::nullopt},
      {R"({"colors":["#ff0000"]})", std::nullopt},
      {R"({"name":"No colours"})", std::nullopt},
      {R"(["#ff0000"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto doc = json::parse(c.document);
    // A row that is not valid JSON stops the test here, before the document is used.
    ASSERT_TRUE(doc);
    EXPECT_EQ(brand_palette(*doc), c.sentence);
  }
}

}  // namespace
}  // namespace tessivar::pallex
