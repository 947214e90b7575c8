// The text half of the page fetch: HTML to plain text, character references,
// which content types count as text, and Unicode white space.
#include "web_fetch/web_fetch.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tessivar::web_fetch {

namespace {

// One named character reference, without its "&" and ";", and the code point it stands for.
struct Named {
  std::string_view name;
  std::uint32_t cp;
};
constexpr std::array<Named, 10> kNamed = {{{"lt", '<'},
                                           {"gt", '>'},
                                           {"amp", '&'},
                                           {"quot", '"'},
                                           {"apos", '\''},
                                           {"#39", '\''},
                                           {"nbsp", ' '},
                                           {"mdash", 0x2014},
                                           {"ndash", 0x2013},
                                           {"hellip", 0x2026}}};

// Gives -1 for a character that is no digit in this base: "a" is 10 in base 16 but refused in base
// 10.
int digit_value(char c, unsigned base) {
  int v = ascii::hex_value(c);
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// "#65", "#x41", "#+65": the scalar value, when it is one.
std::optional<std::uint32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    // Checked after each digit, so value stays below 2^32 before the next multiplication and the
    // 64-bit sum cannot overflow, however many digits come.
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  // Surrogates and values past U+10FFFF are not scalar values and have no UTF-8 form.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Names match by exact case, so "AMP" is not found and, lacking a "#", yields nothing. The caller
// then keeps the text as written.
std::optional<std::uint32_t> reference(std::string_view name) {
  if (name.size() < 2) return std::nullopt;
  for (const auto& n : kNamed)
    if (n.name == name) return n.cp;
  return numeric_reference(name);
}

// Each line's white-space runs become single spaces; runs of empty lines
// become one; the whole is trimmed.
std::string assemble(std::string_view out) {
  std::string text;
  text.reserve(out.size());
  bool in_empty_run = false;
  std::size_t start = 0;
  // The <= lets the last line through when no newline ends it; start then becomes size + 1 and the
  // loop stops.
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    if (end < out.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string joined = utf8::collapse_space(line);
    if (!joined.empty()) {
      text += joined;
      text += '\n';
      in_empty_run = false;
    } else if (!in_empty_run) {
      // Only the first empty line of a run is written: "a  b", two empty lines and "c" become "a
      // b", one empty line and "c".
      text += '\n';
      in_empty_run = true;
    }
    start = end + 1;
  }
  return std::string(utf8::trim_space(text));
}

// Elements dropped together with their content. The page title sits inside head, so title_of reads
// it separately.
constexpr std::array<std::string_view, 8> kSkipped = {"head",     "script", "style",  "noscript",
                                                      "template", "svg",    "iframe", "canvas"};
// Opening and closing tags both break the line; assemble later folds the surplus empty lines.
constexpr std::array<std::string_view, 26> kBreaks = {
    "p",      "br",     "hr",     "div",     "nav",     "pre",        "main", "aside", "table",
    "header", "footer", "figure", "section", "article", "blockquote", "ul",   "ol",    "tr",
    "dt",     "dd",     "h1",     "h2",      "h3",      "h4",         "h5",   "h6"};

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Expects a lower-case name. A tag in none of the lists adds nothing, so inline tags such as "b"
// leave the words around them joined.
void append_for_tag(std::string& out, std::string_view name, bool closing) {
  if (name == "li") {
    if (!closing) out += "\n- ";
    return;
  }
  if (name == "td" || name == "th") {
    // Keeps neighbouring cells apart while the row stays on one line; assemble reduces surplus
    // spaces.
    out += ' ';
    return;
  }
  if (!one_of(name, kBreaks)) return;
  out += '\n';
  if (!closing && (name == "h1" || name == "h2" || name == "h3")) out += "# ";
}

// Positions are found in the lower-case copy and used to cut the original, so the title keeps its
// capitals. Both views must therefore have the same length.
std::optional<std::string> title_of(std::string_view html, std::string_view lower) {
  std::size_t open = lower.find("<title");
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t gt = lower.find('>', open);
  if (gt == std::string_view::npos) return std::nullopt;
  std::size_t close = lower.find("</title", gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string title = decode_entities(utf8::trim_space(html.substr(gt + 1, close - gt - 1)));
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace

// Makes a single pass and does not read its own output again: "&amp;lt;" becomes "&lt;", not "<".
std::string decode_entities(std::string_view run) {
  if (run.find('&') == std::string_view::npos) return std::string(run);
  std::string out;
  out.reserve(run.size());
  std::size_t i = 0;
  while (i < run.size()) {
    std::size_t amp = run.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(run.substr(i));
      break;
    }
    out.append(run.substr(i, amp - i));
    // The window of 12 bytes includes the "&" and the ";", so a name has at most 10 bytes and a
    // stray "&" never causes a long search.
    std::size_t semi = run.substr(amp, 12).find(';');
    if (semi != std::string_view::npos) {
      if (auto cp = reference(run.substr(amp + 1, semi - 1))) {
        utf8::append_code_point(out, *cp);
        // semi counts from the "&": for "&mdash;" it is 6, the name is 5 bytes long, and reading
        // goes on 7 bytes after the "&".
        i = amp + semi + 1;
        continue;
      }
    }
    // No known reference: only the "&" is written, and reading resumes right behind it, so what
    // follows is kept and may hold a reference of its own.
    out += '&';
    i = amp + 1;
  }
  return out;
}

// One scan copies text between tags and turns tags into breaks, then assemble tidies the result.
// An unclosed comment, tag or skipped element ends the scan, and the text gathered so far is still
// returned.
HtmlText html_to_text(std::string_view html) {
  const std::string lower = ascii::lower(html);
  HtmlText result;
  result.title = title_of(html, lower);

  std::string out;
  out.reserve(html.size() / 3);
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    if (html[i] != '<') {
      std::size_t next = html.find('<', i);
      if (next == std::string_view::npos) next = n;
      out += decode_entities(html.substr(i, next - i));
      i = next;
      continue;
    }
    // Tested before ordinary tags, because a comment may hold ">" characters that would end a tag
    // too early.
    if (lower.compare(i, 4, "<!--") == 0) {
      std::size_t end = lower.find("-->", i);
      if (end == std::string::npos) break;
      i = end + 3;
      continue;
    }
    std::size_t gt = lower.find('>', i + 1);
    if (gt == std::string::npos) break;
    // A view into the lower-case copy, so tag names match the lists whatever their case in the
    // page.
    std::string_view tag(lower.data() + i + 1, gt - i - 1);
    bool closing = !tag.empty() && tag[0] == '/';
    std::size_t name_start = tag.find_first_not_of('/');
    if (name_start == std::string_view::npos) name_start = tag.size();
    // The name ends at the first character that is no ASCII letter or digit: "br/" gives "br", and
    // "!doctype html" gives an empty name that adds nothing.
    std::size_t name_end = name_start;
    while (name_end < tag.size() && ascii::is_alnum(tag[name_end])) ++name_end;
    std::string_view name = tag.substr(name_start, name_end - name_start);
    if (!closing && one_of(name, kSkipped)) {
      // Jumps to the closing tag by plain search, so a "<" inside a script is not read as a tag.
      std::size_t close = lower.find("</" + std::string(name), gt + 1);
      if (close == std::string::npos) break;
      std::size_t close_gt = lower.find('>', close);
      if (close_gt == std::string::npos) break;
      i = close_gt + 1;
      continue;
    }
    append_for_tag(out, name, closing);
    i = gt + 1;
  }
  result.text = assemble(out);
  return result;
}

// An absent type passes, since the page may still be text. The searches inside the type also
// accept forms such as application/ld+json and image/svg+xml.
bool is_text_type(std::string_view content_type) {
  if (content_type.empty()) return true;
  std::string t = ascii::lower(content_type);
  return t.starts_with("text/") || t.find("json") != std::string::npos || t.find("xml") != std::string::npos ||
         t.find("javascript") != std::string::npos || t.find("markdown") != std::string::npos;
}

}  // namespace tessivar::web_fetch
