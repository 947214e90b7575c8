// library/installed_app: finds a desktop app of the family that the user has
// installed, from the entry its installer left, and only when its program
// file is really there. Reads, never writes, never logs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::library {

struct InstalledApp {
  std::filesystem::path folder;  // the install location, trimmed
  std::string version;           // empty when the entry names none
  std::filesystem::path exe;     // folder joined with the program name
};

// `entry` is the installer's entry name ("Tessivar Hub"), `program` the
// program file in the install folder (programs::kHub). Nothing when the app
// is not installed or its program is missing or a folder.
std::optional<InstalledApp> installed_app(std::string_view entry, std::string_view program);

// installed_app, else a copy of the program in `own_dir` (the folder of the
// running program when not given), as when the family apps are built or
// shipped side by side: that folder, no version. Nothing is cached.
std::optional<InstalledApp> installed_or_beside(std::string_view entry, std::string_view program);
std::optional<InstalledApp> installed_or_beside(std::string_view entry, std::string_view program,
                                                const std::filesystem::path& own_dir);

}  // namespace tessivar::library
