// json_fields: the doubles' lenient readers of a request's JSON body. A
// field that is missing or of another type reads as its fallback, as a
// double must answer whatever the engine sends. Header-only: the fake
// runtime program links only the HTTP double.
#pragma once

#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tessivar::doubles {

// The body as an object; anything else (unparsable, an array) as {}.
inline nlohmann::json object_or_empty(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return nlohmann::json::object();
  return std::move(*v);
}

inline std::string text_of(const nlohmann::json& v, const char* key, std::string fallback = {}) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// True only for a boolean true.
inline bool flag(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Whether a streamed completion asks for the usage chunk at its end.
inline bool asks_usage(const nlohmann::json& body) {
  auto options = body.find("stream_options");
  return options != body.end() && options->is_object() && flag(*options, "include_usage");
}

}  // namespace tessivar::doubles
