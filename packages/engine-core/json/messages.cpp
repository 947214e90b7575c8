/*
 * Builds the wording of data errors as plain strings and keeps no state. Type and value errors
 * join describe's name for what was found with Expect::text's name for what was wanted; the others
 * format a key, a word list or a count directly.
 */
#include "json/messages.hpp"

#include "json/value.hpp"

namespace tessivar::json::detail {

std::string Expect::text() const {
  std::string t;
  t.reserve(a.size() + b.size() + c.size() + d.size());
  t.append(a).append(b).append(c).append(d);
  return t;
}

namespace {

// Found strings are quoted with the characters that would break the line or
// the quotes escaped.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      // Other bytes, further control characters and UTF-8 sequences included, pass through
      // unchanged.
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace

// Scalars show their value but containers only their kind, as Unexpected carries no contents for
// those. A Signed -5 gives "integer `-5`".
std::string describe(const Unexpected& found) {
  std::string t;
  switch (found.kind) {
    case Unexpected::Kind::Null: return "null";
    case Unexpected::Kind::Bool: return found.b ? "boolean `true`" : "boolean `false`";
    case Unexpected::Kind::Unsigned: return "integer `" + std::to_string(found.u) + "`";
    case Unexpected::Kind::Signed: return "integer `" + std::to_string(found.i) + "`";
    case Unexpected::Kind::Float:
      t = "floating point `";
      append_number(t, found.f);
      t += '`';
      return t;
    case Unexpected::Kind::String:
      t = "string ";
      append_quoted(t, found.s);
      return t;
    case Unexpected::Kind::Array: return "sequence";
    case Unexpected::Kind::Object: return "map";
  }
  return t;
}

std::string invalid_type(const Unexpected& found, const Expect& expected) {
  return "invalid type: " + describe(found) + ", expected " + expected.text();
}

// For a value of a fitting kind but an unfit amount, such as the integer 300 under a maximum of
// 255.
std::string invalid_value(const Unexpected& found, const Expect& expected) {
  return "invalid value: " + describe(found) + ", expected " + expected.text();
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string unknown_variant(std::string_view text, std::span<const std::string_view> words) {
  std::string t = "unknown variant `" + std::string(text) + "`, expected ";
  // Tested before words[0] is touched; the "expected" part already begun in `t` is dropped.
  if (words.empty()) return "unknown variant `" + std::string(text) + "`, there are no variants";
  if (words.size() == 1) return t + "`" + std::string(words[0]) + "`";
  if (words.size() == 2) return t + "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  t += "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) t += ", ";
    t += '`';
    t.append(words[i]);
    t += '`';
  }
  return t;
}

std::string with_elements(const Expect& record, std::size_t n) {
  // Just 1 takes the singular, so a count of 0 reads "0 elements".
  return record.text() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace tessivar::json::detail
