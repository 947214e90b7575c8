/*
 * Turns hexadecimal colour text into English words and joins a brand's colour names into one
 * sentence. color_name takes the digits, derives lightness, saturation and hue as in the HSL
 * model, then tries greys first, earthy tones next, and last a modifier followed by a hue name.
 * brand_palette compares the resulting names, not the digits, so two close shades that share a
 * name count as one.
 */
#include "pallex/palette.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace tessivar::pallex {
namespace {

struct HueRange {
  double below;  // the range ends before this hue
  const char* name;
};

// Ranges in ascending order; each includes its lower bound. Hues of 352 and
// above wrap round to red.
constexpr std::array<HueRange, 18> kHues{{
    {10, "red"},
    {25, "coral"},
    {40, "orange"},
    {50, "amber"},
    {65, "yellow"},
    {85, "lime"},
    {150, "green"},
    {175, "teal"},
    {195, "cyan"},
    {215, "sky blue"},
    {240, "blue"},
    {260, "indigo"},
    {280, "violet"},
    {300, "purple"},
    {325, "magenta"},
    {340, "pink"},
    {352, "rose"},
    {361, "red"},
}};

// The six digits of the colour, or nothing.
std::optional<std::string> six_digits(std::string_view text) {
  text = utf8::trim_space(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  std::string digits;
  if (text.size() == 3) {
    for (char c : text) digits.append(2, c);
  } else {
    // Longer text is cut to its first six characters, so "ff0000cc" reads as "ff0000"; four or
    // five characters fail the length check below.
    digits = std::string(text.substr(0, 6));
  }
  if (digits.size() != 6 || !std::all_of(digits.begin(), digits.end(), [](char c) { return ascii::hex_value(c) >= 0; }))
    return std::nullopt;
  return digits;
}

std::string grey_name(double l) {
  if (l > 0.96) return "white";
  if (l > 0.88) return "off-white";
  if (l > 0.7) return "light gray";
  if (l > 0.45) return "gray";
  if (l > 0.18) return "charcoal";
  return "black";
}

std::string hue_name(double h, double l) {
  for (const HueRange& range : kHues) {
    if (h >= range.below) continue;
    std::string_view name = range.name;
    // At this lightness modifier adds "deep " or "dark ", so the caller's result reads "dark
    // brown" rather than "dark orange".
    if (name == "orange" && l < 0.3) return "brown";
    return std::string(name);
  }
  return "red";
}

// Lightness is tested before saturation, so "vivid " and "muted " appear only from 0.38 to 0.7.
// The trailing space lets the caller append the hue name directly.
const char* modifier(double s, double l) {
  if (l < 0.22) return "deep ";
  if (l < 0.38) return "dark ";
  if (l > 0.85) return "pale ";
  if (l > 0.7) return "light ";
  if (s > 0.75) return "vivid ";
  if (s < 0.3) return "muted ";
  return "";
}

}  // namespace

std::optional<std::string> color_name(std::string_view text) {
  auto digits = six_digits(text);
  if (!digits) return std::nullopt;
  auto channel = [&](std::size_t i) {
    return static_cast<double>(ascii::hex_value((*digits)[i]) * 16 + ascii::hex_value((*digits)[i + 1])) / 255.0;
  };
  const double r = channel(0), g = channel(2), b = channel(4);
  const double max = std::max({r, g, b});
  const double min = std::min({r, g, b});
  const double l = (max + min) / 2;
  const double d = max - min;
  // Equal channels have no hue, and the steps below divide by d.
  if (std::abs(d) < std::numeric_limits<double>::epsilon()) return grey_name(l);

  const double s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  double h = 0;
  if (max == r) {
    // fmod keeps the sign of its dividend, so a red with more blue than green comes out negative:
    // "ff0080" gives about -0.5, which becomes 5.5 and a hue of about 330.
    double turn = std::fmod((g - b) / d, 6.0);
    if (turn < 0) turn += 6;
    h = 60 * turn;
  } else if (max == g) {
    h = 60 * ((b - r) / d + 2);
  } else {
    h = 60 * ((r - g) / d + 4);
  }
  if (s < 0.12 || l < 0.05 || l > 0.96) return grey_name(l);

  // Weak colours between red-orange and yellow get everyday names: "c8b496" has hue 36, saturation
  // 0.31 and lightness 0.69, so it is "tan".
  if ((s < 0.35 || (l > 0.75 && s < 0.55)) && h >= 20 && h < 55) {
    if (l > 0.7) return "warm beige";
    if (l > 0.4) return "tan";
    return "brown";
  }
  return modifier(s, l) + hue_name(h, l);
}

std::optional<std::string> brand_palette(const nlohmann::json& brand) {
  if (!brand.is_object()) return std::nullopt;
  auto colors = brand.find("colors");
  if (colors == brand.end()) return std::nullopt;

  // The name of one role's colour, when it is a colour text.
  auto named = [&](const char* role) -> std::optional<std::string> {
    if (!colors->is_object()) return std::nullopt;
    auto value = colors->find(role);
    if (value == colors->end() || !value->is_string()) return std::nullopt;
    return color_name(value->get_ref<const std::string&>());
  };

  constexpr std::array<std::pair<const char*, const char*>, 3> kRoles{
      {{"primary", "main color"}, {"secondary", "secondary color"}, {"accent", "accents"}}};
  std::vector<std::string> used;
  std::string entries;
  for (const auto& [role, label] : kRoles) {
    auto name = named(role);
    // A repeated name is dropped together with its label: with "ff0000" as both primary and
    // secondary, only "vivid red main color" is listed.
    if (!name || std::find(used.begin(), used.end(), *name) != used.end()) continue;
    if (!entries.empty()) entries += ", ";
    entries += *name + " " + label;
    used.push_back(std::move(*name));
  }
  // A background alone makes no sentence, since it is only ever added to a listed colour.
  if (entries.empty()) return std::nullopt;

  std::string sentence = "Color palette: " + entries;
  auto background = named("background");
  if (background && std::find(used.begin(), used.end(), *background) == used.end())
    sentence += " on a " + *background + " background";
  return sentence + ".";
}

}  // namespace tessivar::pallex
