/*
 * Turns text into percent-escaped form and back, byte by byte. The encoders go through one
 * escaping loop and differ in the punctuation they keep and in how they write a space. The
 * decoders share another loop and differ in what a malformed escape does and whether "+" may be a
 * space. No state is kept between calls.
 */
#include "net/form.hpp"

#include "base/ascii.hpp"

namespace tessivar::net {
namespace {

// `keep` names the punctuation that stays besides letters and digits; with
// `plus_for_space` a space becomes "+", as forms write it.
void append_escaped(std::string& out, std::string_view text, std::string_view keep, bool plus_for_space) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned, so a byte of 0x80 and up shifts to an index of 8 to 15 and not to a negative one.
    auto c = static_cast<unsigned char>(ch);
    if (ascii::is_alnum_or(ch, keep)) {
      out += ch;
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

void append_component(std::string& out, std::string_view text) { append_escaped(out, text, "*-._", true); }

}  // namespace

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so out is empty only before the first pair, even when names
    // and values are empty.
    if (!out.empty()) out += '&';
    append_component(out, name);
    out += '=';
    append_component(out, value);
  }
  return out;
}

std::string path_segment_encode(std::string_view value, std::string_view also_keep) {
  std::string out;
  out.reserve(value.size());
  std::string keep = "-._~";
  for (char c : also_keep)
    if (c != '/' && c != '?' && c != '#' && c != '%') keep += c;
  append_escaped(out, value, keep, false);
  return out;
}

std::optional<std::string> outside_path_segment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return std::nullopt;
  return path_segment_encode(value);
}

namespace {

std::optional<std::string> decode(std::string_view text, bool plus_as_space, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
      continue;
    }
    // Two characters must follow: in "%41" i + 2 is 2, below the size 3, and 4 * 16 + 1 gives "A".
    if (c == '%' && i + 2 < text.size()) {
      int hi = ascii::hex_value(text[i + 1]), lo = ascii::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    if (c == '%' && strict) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Without strict, decode() never returns nothing, so the dereference holds.
std::string percent_decode(std::string_view text, bool plus_as_space) { return *decode(text, plus_as_space, false); }

std::optional<std::string> percent_decode_strict(std::string_view text) { return decode(text, false, true); }

}  // namespace tessivar::net
