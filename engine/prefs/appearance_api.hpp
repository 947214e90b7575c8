// appearance_api: the user's theme, font and font weight for the apps'
// pages, kept only in appearance.json in the engine folder. The engine cleans
// the values and hands them out; only the hub sets them, and each change is
// announced as `appearance.changed`.
#pragma once

#include "json/record.hpp"
#include "records/api/bodies.hpp"

#include <string>

namespace tessivar::api {
class Router;
}

namespace tessivar::appearance_api {

// The values as stored and answered; `saved` says they came from the file
// (or were just stored) and is never read from JSON.
struct Appearance {
  std::string theme = "dark";
  std::string font = "manrope";
  std::string weight = "regular";
  bool saved = false;
};

constexpr auto json_shape(const Appearance*) {
  using T = Appearance;
  return json::record<T>("Appearance", json::field("theme", &T::theme), json::field("font", &T::font),
                         json::field("weight", &T::weight), json::field("saved", &T::saved));
}

Appearance default_appearance();
// Each value outside its accepted list becomes its default; `saved` stays.
Appearance sanitize(Appearance a);
// The stored values, cleaned and saved true; the defaults (saved false)
// when the file is missing or does not read.
Appearance load_appearance();

// GET and PUT /engine/v1/appearance.
void register_routes(api::Router& router);

}  // namespace tessivar::appearance_api
