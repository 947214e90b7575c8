/*
 * Derives the folder paths from two inputs, the profile folder in the environment and the custom
 * root from read_location. The environment is read again at every call, while the custom root
 * comes from a cache. Nothing here creates a folder or checks that one exists.
 */
#include "paths/paths.hpp"

#include <cstdlib>

namespace tessivar::paths {

Path join(const Path& base, std::string_view name) { return base / Path(std::string(name)); }

Path profile_dir() {
  // A variable that is set but empty still counts: the home root is then the
  // relative ".tessivar", as on the platform this layout comes from.
  const char* profile = std::getenv("USERPROFILE");
  if (!profile) profile = std::getenv("HOME");
  if (!profile) profile = ".";
  return Path(profile);
}

Path home_root() { return profile_dir() / ".tessivar"; }

Path engine_dir() { return home_root() / "engine"; }
Path clients_dir() { return engine_dir() / "clients"; }
Path logs_dir() { return engine_dir() / "logs"; }
Path darovo_dir() { return home_root() / "darovo"; }

// Runtime changes its depth between the two layouts: with root /big it is /big/Data/runtime,
// without one it lies below engine in the home root.
Layout layout_for(const std::optional<Path>& root) {
  if (root) {
    Path base = *root / "Data";
    return {base / "models", base / "packs", base / "runtime"};
  }
  Path home = home_root();
  return {home / "models", home / "packs", home / "engine" / "runtime"};
}

Path models_dir() { return layout_for(read_location()).models; }
Path packs_dir() { return layout_for(read_location()).packs; }
Path runtime_dir() { return layout_for(read_location()).runtime; }

Path data_dir() {
  auto root = read_location();
  return root ? *root / "Data" : home_root();
}

std::optional<Path> apps_dir() {
  auto root = read_location();
  if (!root) return std::nullopt;
  return *root / "Apps";
}

Path resolve(std::string_view relative) {
  // The separator is part of the test, so "packs-old/a" is not taken for packs and resolves
  // against the home root.
  bool in_packs = relative == "packs" || relative.starts_with("packs/") || relative.starts_with("packs\\");
  return join(in_packs ? data_dir() : home_root(), relative);
}

}  // namespace tessivar::paths
