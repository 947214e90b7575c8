// config: the hub's build-time context: identity and version, the one
// window's declaration, where the page comes from, the page permission
// table and the embedded assets. Built once by a pure call that reads no
// file and no environment; nothing of it changes while the hub runs.
#pragma once

#include "assets/assets.hpp"
#include "config/permissions.hpp"

#include <cstdint>
#include <string_view>

namespace tessivar::config {

inline constexpr std::string_view kProductName = "Tessivar Hub";
// The hub's own version: the page reads it through plugin:app|version.
inline constexpr std::string_view kVersion = "0.1.45";
inline constexpr std::string_view kIdentifier = "com.tessivar.hub";
inline constexpr std::string_view kPackageName = "tessivar-hub";
inline constexpr std::string_view kDescription = "Tessivar Hub: installs, updates and connects the Tessivar apps";

// The scheme of the hub's own page: tessivar://hub/<path>.
inline constexpr std::string_view kAppScheme = "tessivar";
inline constexpr std::string_view kAppStart = "tessivar://hub/";

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  bool operator==(const Rgba&) const = default;
};

struct Identity {
  std::string_view product_name = kProductName;
  std::string_view version = kVersion;
  int major = 0, minor = 1, patch = 45;
  std::string_view identifier = kIdentifier;
  std::string_view package_name = kPackageName;
  std::string_view description = kDescription;
  std::string_view authors = "";
};

// The one window. Frameless with the system's shadow, created hidden and
// centred; the page draws its own title bar and drag regions.
struct WindowDeclaration {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = kProductName;
  int width = 1180;
  int height = 800;
  int min_width = 900;
  int min_height = 620;
  bool centred = true;
  bool visible = false;
  bool decorated = false;
  bool shadow = true;
  bool resizable = true;
  bool file_drop = false;  // the hub's own drop handler takes drops
  // The dark canvas: what shows before the page draws.
  Rgba background{14, 14, 13, 255};
};

// Where the page comes from: the embedded assets, or in a build that asks
// for it the front end's development server.
struct FrontSource {
  std::string_view dev_url;
  bool use_dev_url = false;
  // The address the window loads first.
  std::string_view start() const { return use_dev_url ? dev_url : kAppStart; }
};

struct Context {
  Identity identity;
  WindowDeclaration main_window;
  FrontSource front;
  const PagePermissions* permissions = nullptr;
  const assets::Table* assets = nullptr;
};

Context build_context();

// Whether a document at `uri` is the hub's own page: the app scheme, or
// the development address when the build loads from it.
bool is_local_content(std::string_view uri, const FrontSource& front);

// Whether the main view may navigate to `uri` itself: the hub's own page,
// or an empty document (about:blank, a frame's srcdoc). Everything else
// leaves through the browser, so no other page ever holds the bridge.
bool main_view_may_load(std::string_view uri, const FrontSource& front);

}  // namespace tessivar::config
