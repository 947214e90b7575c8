// paths: where our files live. Owns the profile folder lookup, the layout of
// the data folder below it and the location file that moves the bulky
// folders; nobody else joins these paths by hand.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::paths {

using Path = std::filesystem::path;

// The three folders that move together with the location file.
struct Layout {
  Path models;
  Path packs;
  Path runtime;
  bool operator==(const Layout&) const = default;
};

Path profile_dir();   // $USERPROFILE, else $HOME, else "."
Path home_root();     // <profile folder>/.tessivar
Path engine_dir();    // <home root>/engine
Path clients_dir();   // <home root>/engine/clients
Path logs_dir();      // <home root>/engine/logs
Path darovo_dir();    // <home root>/darovo

Layout layout_for(const std::optional<Path>& root);

// The custom root named by location.json, read once per process and cached.
std::optional<Path> read_location();
// Names a new custom root (nullopt returns to none), with the folders the
// move into it made above its own (its "Data" folder), kept for the move
// away to remove once it has emptied them. Errors are user texts.
Status<std::string> save_location(const std::optional<Path>& root, std::span<const Path> created = {});
// The folders save_location was given with the current root, read from the
// file each time; empty without a custom root.
std::vector<Path> location_created();
// Whether two custom roots are one folder (compare.hpp); none equals none.
bool same_root(const std::optional<Path>& a, const std::optional<Path>& b);

Path models_dir();
Path packs_dir();
Path runtime_dir();
Path data_dir();                  // <root>/Data, else the home root
std::optional<Path> apps_dir();   // <root>/Apps, only with a custom root

// A relative path named in data made absolute: "packs" and "packs/..." lie in
// the data folder, everything else in the home root; absolute paths stay.
Path resolve(std::string_view relative);

// Joins like the platform does: an absolute name replaces the base.
Path join(const Path& base, std::string_view name);

// Unicode white space trimmed from both ends of UTF-8 text (utf8::trim_space).
std::string_view trim_unicode_space(std::string_view text);

// Drops the cached location so a test can start over; only for tests.
void reset_location_cache_for_tests();

}  // namespace tessivar::paths
