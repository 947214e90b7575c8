// platform/installed_apps: the entries that the installers of our apps leave
// for the user, one JSON file per app at
// $XDG_DATA_HOME/tessivar/installed/<entry name>.json (XDG_DATA_HOME, when
// unset or not absolute, is $HOME/.local/share). Reading only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::platform {

struct InstalledEntry {
  std::string install_location;  // as stored, untrimmed
  std::string display_version;   // empty when absent or not a text
};

std::filesystem::path installed_entries_dir();

// Nothing when the entry is missing or unreadable, is no JSON object, or
// has no text `InstallLocation`; also for a name that is not one plain file
// name (empty, ".", "..", or holding '/' or NUL).
std::optional<InstalledEntry> read_installed_entry(std::string_view name);

}  // namespace tessivar::platform
