// json/members: reading members of free values of any shape without throwing,
// for code that takes what an outside answer or request holds and passes
// over what is missing or of another type.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::json {

// The member, or nullptr when `value` is no object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member, or null.
inline const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kNull;
  const nlohmann::json* m = member(value, key);
  return m != nullptr ? *m : kNull;
}

inline const std::string* string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A number written without sign, fraction or exponent that fits 64 bits
// (1000.0 and -5 are not); nullopt for anything else.
inline std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_number_unsigned()) return std::nullopt;
  return m->get<std::uint64_t>();
}

}  // namespace tessivar::json
