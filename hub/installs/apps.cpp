// The family-app table and the lookups on it. Nothing here keeps state or
// reports an error: whatever cannot be read counts as absent.
#include "installs/installs.hpp"

#include "base/programs.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "library/installed_app.hpp"
#include "paths/paths.hpp"
#include "platform/proc_fs.hpp"
#include "platform/process.hpp"

namespace tessivar::installs {

namespace fs = std::filesystem;

// The table is built anew on each call, matched by index to programs::kFamilyApps, and every entry
// carries the same release key.
std::array<AppEntry, kAppCount> apps() {
  std::string key = release_key_text();
  // An empty key text becomes no key, and install() then ends with "is not released yet" before
  // any lookup or download.
  std::optional<std::string> release_key = key.empty() ? std::nullopt : std::optional(key);
  std::array<AppEntry, kAppCount> out;
  for (std::size_t i = 0; i < kAppCount; ++i) {
    const programs::FamilyApp& app = programs::kFamilyApps[i];
    out[i] = AppEntry{app.id, app.entry, app.program, release_key};
  }
  return out;
}

// The id must match exactly, case included; the entry is returned as a copy because the table
// lasts only for the loop.
std::optional<AppEntry> app_by_id(std::string_view id) {
  for (auto& app : apps()) {
    if (app.id == id) return app;
  }
  return std::nullopt;
}

namespace {

std::optional<InstalledApp> as_installed(std::optional<library::InstalledApp> found) {
  if (!found) return std::nullopt;
  return InstalledApp{std::move(found->folder), std::move(found->version), std::move(found->exe)};
}

}  // namespace

std::optional<InstalledApp> uninstall_entry(std::string_view display_name, std::string_view program) {
  return as_installed(library::installed_app(display_name, program));
}

std::optional<InstalledApp> find_installed(const AppEntry& app, const fs::path& own_dir) {
  return as_installed(library::installed_or_beside(app.display_name, app.program, own_dir));
}

std::optional<InstalledApp> find_installed(const AppEntry& app) {
  return as_installed(library::installed_or_beside(app.display_name, app.program));
}

// Only the last folder and the file name count, in lower case: /opt/Notes/Viewer gives
// "notes/viewer". A bare file name has no folder and gives nothing.
std::optional<std::string> process_key(const fs::path& program) {
  std::string file = utf8::make_valid(program.filename().string());
  std::string folder = utf8::make_valid(program.parent_path().filename().string());
  if (file.empty() || folder.empty()) return std::nullopt;
  return unicode::lower(folder) + "/" + unicode::lower(file);
}

bool is_running(const fs::path& program) {
  auto key = process_key(program);
  if (!key) return false;
  for (const auto& running : process::running_programs()) {
    // Linux adds " (deleted)" to the path of a running program whose file was removed or replaced;
    // left on, it would spoil the match.
    if (process_key(platform::without_deleted_mark(running.exe)) == key) return true;
  }
  return false;
}

// A known folder wins, so an update stays in place; with no folder at all, spawn_installer passes
// no "/D=".
std::optional<fs::path> install_dir(std::string_view display_name, const std::optional<fs::path>& existing) {
  if (existing) return existing;
  auto apps = paths::apps_dir();
  if (!apps) return std::nullopt;
  return paths::join(*apps, display_name);
}

}  // namespace tessivar::installs
