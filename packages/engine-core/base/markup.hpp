// markup: text made safe to stand in HTML or XML, as element text or inside
// a double-quoted attribute.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::markup {

enum class Quotes { Keep, Escape };

// "&", "<" and ">" as entities ("&" first, so no entity is escaped twice);
// '"' too with Quotes::Escape, for an attribute's value.
std::string escape(std::string_view text, Quotes quotes);

}  // namespace tessivar::markup
