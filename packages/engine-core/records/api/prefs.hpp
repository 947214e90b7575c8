// records/api/prefs: the preference files in the engine folder, which are
// also the bodies and replies of their routes: setup.json (with the body
// that marks setup done), appearance.json, web.json and notifications.json.
// Cleaning the values belongs to the preference modules.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tessivar::records::api {

struct DoneBody {
  std::optional<std::string> path;
};
constexpr auto json_shape(const DoneBody*) {
  using T = DoneBody;
  return json::record<T>("DoneBody", json::field("path", &T::path));
}

// setup.json.
struct SetupState {
  bool done = false;
  std::optional<std::string> path;
  std::optional<std::uint64_t> at;  // Unix ms
};
constexpr auto json_shape(const SetupState*) {
  using T = SetupState;
  return json::record<T>("SetupState", json::field("done", &T::done, json::has_default), json::field("path", &T::path),
                         json::field("at", &T::at));
}

// appearance.json, the body that replaces it and the reply that shows it.
// `saved` says the values came from the file (or were just stored): it is
// written, never read.
struct Appearance {
  std::string theme = "dark";
  std::string font = "manrope";
  std::string weight = "regular";
  bool saved = false;
};
constexpr auto json_shape(const Appearance*) {
  using T = Appearance;
  return json::record<T>("Appearance", json::field("theme", &T::theme, json::has_default),
                         json::field("font", &T::font, json::has_default),
                         json::field("weight", &T::weight, json::has_default),
                         json::field("saved", &T::saved, json::write_only));
}

// web.json.
struct WebSettings {
  std::string access = "ask";
};
constexpr auto json_shape(const WebSettings*) {
  using T = WebSettings;
  return json::record<T>("WebSettings", json::field("access", &T::access, json::has_default));
}

// notifications.json.
struct NotificationPrefs {
  bool enabled = true;
  bool questions = true;
  bool finished = true;
  bool problems = true;
  bool updates = true;
  bool when_focused = false;
  bool operator==(const NotificationPrefs&) const = default;
};
constexpr auto json_shape(const NotificationPrefs*) {
  using T = NotificationPrefs;
  return json::record<T>("NotificationPrefs", json::field("enabled", &T::enabled, json::has_default),
                         json::field("questions", &T::questions, json::has_default),
                         json::field("finished", &T::finished, json::has_default),
                         json::field("problems", &T::problems, json::has_default),
                         json::field("updates", &T::updates, json::has_default),
                         json::field("whenFocused", &T::when_focused, json::has_default));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::DoneBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::SetupState);
TESSIVAR_JSON_DECLARE(tessivar::records::api::Appearance);
TESSIVAR_JSON_DECLARE(tessivar::records::api::WebSettings);
TESSIVAR_JSON_DECLARE(tessivar::records::api::NotificationPrefs);
