// json/writer: appends JSON text in the pretty or the compact form. The
// record layer, the free-value writer and replies written key by key in
// their records' order all drive it, so the forms come out alike whatever
// is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tessivar::json::detail {

class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object() {
    out_ += '{';
    ++level_;
    first_ = true;
  }
  void key(std::string_view name) {
    separate();
    append_string(out_, name);
    if (pretty_) out_.append(": ", 2);
    else out_ += ':';
  }
  void end_object() { close('}'); }
  void begin_array() {
    out_ += '[';
    ++level_;
    first_ = true;
  }
  void element() { separate(); }
  void end_array() { close(']'); }

  void null() { out_.append("null", 4); }
  void boolean(bool v) { v ? out_.append("true", 4) : out_.append("false", 5); }
  void unsigned_(std::uint64_t v) { append_unsigned(out_, v); }
  void signed_(std::int64_t v) { append_integer(out_, v); }
  void number(double v) { append_number(out_, v); }
  void string(std::string_view v) { append_string(out_, v); }
  // A value already written as JSON text, taken as it is.
  void raw(std::string_view text) { out_.append(text); }
  void value(const nlohmann::json& v);

 private:
  void separate() {
    if (!first_) out_ += ',';
    if (pretty_) new_line();
    first_ = false;
  }
  // An empty object or array closes on the same line: "{}" and "[]".
  void close(char bracket) {
    --level_;
    if (pretty_ && !first_) new_line();
    out_ += bracket;
    first_ = false;
  }
  // A line feed and the indent of the current level, in one append while
  // the level is within the prepared run of spaces.
  void new_line() {
    static constexpr char kIndent[] = "\n                                                                ";
    std::size_t width = 2 * static_cast<std::size_t>(level_);
    if (width < sizeof kIndent - 1) return (void)out_.append(kIndent, width + 1);
    out_ += '\n';
    out_.append(width, ' ');
  }

  std::string& out_;
  bool pretty_;
  bool first_ = true;
  int level_ = 0;
};

}  // namespace tessivar::json::detail

namespace tessivar::json {
using detail::Writer;
}  // namespace tessivar::json
