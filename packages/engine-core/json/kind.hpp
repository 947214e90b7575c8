// json/kind: what a JSON value is, the one list that the two trees a record
// is read from (json/tree), the buffered record (json/content) and the error
// texts (json/messages) share. Internal to the JSON layer.
#pragma once

#include <cstdint>

namespace tessivar::json::detail {

enum class TreeKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

}  // namespace tessivar::json::detail
