/*
 * Escapes in a single pass over the input, so the ampersands it writes are not read again; single
 * quotes stay as they are.
 */
#include "base/markup.hpp"

namespace tessivar::markup {

std::string escape(std::string_view text, Quotes quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quotes == Quotes::Escape ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tessivar::markup
