// json/messages: the data error texts shared by the document reader and the
// value reader, so both word them alike. Internal to the JSON layer.
#pragma once

#include "json/kind.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessivar::json::detail {

// What the reader found where it wanted something else.
struct Unexpected {
  using Kind = TreeKind;
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;

  static Unexpected null() { return {}; }
  static Unexpected boolean(bool v) {
    Unexpected x;
    x.kind = Kind::Bool;
    x.b = v;
    return x;
  }
  static Unexpected unsigned_(std::uint64_t v) {
    Unexpected x;
    x.kind = Kind::Unsigned;
    x.u = v;
    return x;
  }
  static Unexpected signed_(std::int64_t v) {
    Unexpected x;
    x.kind = Kind::Signed;
    x.i = v;
    return x;
  }
  static Unexpected float_(double v) {
    Unexpected x;
    x.kind = Kind::Float;
    x.f = v;
    return x;
  }
  static Unexpected str(std::string_view v) {
    Unexpected x;
    x.kind = Kind::String;
    x.s = v;
    return x;
  }
  static Unexpected seq() {
    Unexpected x;
    x.kind = Kind::Array;
    return x;
  }
  static Unexpected map() {
    Unexpected x;
    x.kind = Kind::Object;
    return x;
  }
};

// The expected side, kept as up to four pieces ("struct variant ", "Choice",
// "::", "Local") so that no text is built unless an error is.
struct Expect {
  std::string_view a, b = {}, c = {}, d = {};
  std::string text() const;
};

std::string describe(const Unexpected& found);
std::string invalid_type(const Unexpected& found, const Expect& expected);
std::string invalid_value(const Unexpected& found, const Expect& expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view text, std::span<const std::string_view> words);
// "struct <name> with N elements" ("1 element"), the array form's length text.
std::string with_elements(const Expect& record, std::size_t n);
// "N elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);

}  // namespace tessivar::json::detail
