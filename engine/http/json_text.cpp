// Interim compact writer until the engine's JSON writer is merged in; it
// follows the same rules (escapes only U+0000..U+001F, '"' and '\\').
#include "http/json_text.hpp"

#include <cstdio>

namespace tessivar::api {
namespace {

// Bytes are read as unsigned because, where char is signed, those from 0x80 up would be negative
// and fall under the control test below. This way UTF-8 sequences are copied unchanged.
void write_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Appends to one shared string and calls itself for nested values, so the depth of recursion
// follows the nesting of the input.
void write(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    // Kept apart from the signed case, since values above the signed 64-bit maximum would come out
    // negative there.
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case T::number_float: {
      char buf[32];
      // Seventeen significant digits let a finite double read back unchanged: 0.1 is written as
      // 0.10000000000000001, and 1.0 as plain 1.
      std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
      out += buf;
      return;
    }
    case T::string: write_string(out, v.get_ref<const std::string&>()); return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, it.key());
        out.push_back(':');
        write(out, it.value());
      }
      out.push_back('}');
      return;
    }
    // Binary and discarded values have no JSON form and end up here.
    default: out += "null"; return;
  }
}

}  // namespace

std::string to_json(const nlohmann::json& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace tessivar::api
