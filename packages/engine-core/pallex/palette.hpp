// pallex/palette: a brand's colours in words for the creation prompt. Owns
// the naming of one hexadecimal colour (by lightness, saturation and hue)
// and the palette sentence of a brand document. Pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::pallex {

// "dark blue", "vivid red", "warm beige", "off-white", ...; nothing when the
// text is not a three- or six-digit hexadecimal colour.
std::optional<std::string> color_name(std::string_view text);

// "Color palette: <name> main color, ... on a <name> background."; nothing
// when the document names no main, secondary or accent colour.
std::optional<std::string> brand_palette(const nlohmann::json& brand);

}  // namespace tessivar::pallex
