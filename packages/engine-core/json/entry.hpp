// json/entry: the start of one entry that a reply writes by hand into a
// compact object: a comma unless it is the object's first entry, then the
// key and a colon.
#pragma once

#include "json/value.hpp"

#include <string>
#include <string_view>

namespace tessivar::json {

inline void put_key(std::string& out, std::string_view key, bool first) {
  if (!first) out += ',';
  append_string(out, key);
  out += ':';
}

}  // namespace tessivar::json
