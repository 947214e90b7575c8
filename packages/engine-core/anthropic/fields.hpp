// anthropic/fields: the member readers the conversions share, and the block
// type test they all make. Internal to the module.
#pragma once

#include "json/members.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tessivar::anthropic::detail {

using ::tessivar::json::member;
using ::tessivar::json::member_or_null;
using ::tessivar::json::string_member;
using ::tessivar::json::unsigned_member;

inline bool has_type(const nlohmann::json& value, std::string_view type) {
  const std::string* t = string_member(value, "type");
  return t != nullptr && *t == type;
}

}  // namespace tessivar::anthropic::detail
