/*
 * Finds an app's program file, first through the entry its installer left, then, if that gives
 * nothing, beside the running program or in a folder the caller names. Each way checks the file on
 * disk and ends in nullopt when something is missing, so a result names a program that was there
 * during the call.
 */
#include "library/installed_app.hpp"

#include "base/utf8.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "platform/installed_apps.hpp"
#include "platform/proc_fs.hpp"

#include <unistd.h>

#include <system_error>

namespace tessivar::library {
namespace {

// White space first, then the quotes that installers put around paths.
std::string_view trim_location(std::string_view text) {
  // The result still points into the caller's text. Spaces inside the quotes stay, so a quoted
  // path that begins with one fails the later check for a leading slash.
  text = utf8::trim_space(text);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return text;
}

std::optional<InstalledApp> copy_beside(std::string_view program, const std::filesystem::path& own_dir) {
  auto exe = paths::join(own_dir, program);
  if (!platform::is_regular_file(exe, platform::LastLink::Follow)) return std::nullopt;
  return InstalledApp{own_dir, "", std::move(exe)};
}

}  // namespace

std::optional<InstalledApp> installed_app(std::string_view entry, std::string_view program) {
  auto found = platform::read_installed_entry(entry);
  if (!found) return std::nullopt;
  std::filesystem::path folder(std::string(trim_location(found->install_location)));
  // A blank or relative location would find a program in whatever folder
  // the engine happens to run in.
  if (!folder.native().starts_with('/')) return std::nullopt;
  auto exe = paths::join(folder, program);

  std::error_code ec;
  auto st = std::filesystem::status(exe, ec);  // follows links
  // An entry whose program has since been removed ends here, which lets installed_or_beside go on
  // to the copy.
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return std::nullopt;
  return InstalledApp{std::move(folder), std::move(found->display_version), std::move(exe)};
}

std::optional<InstalledApp> installed_or_beside(std::string_view entry, std::string_view program,
                                                const std::filesystem::path& own_dir) {
  if (auto registered = installed_app(entry, program)) return registered;
  return copy_beside(program, own_dir);
}

std::optional<InstalledApp> installed_or_beside(std::string_view entry, std::string_view program) {
  if (auto registered = installed_app(entry, program)) return registered;
  // The engine's own path is looked up only once the entry has failed.
  auto self = platform::read_proc_exe(::getpid());
  if (!self) return std::nullopt;
  return copy_beside(program, self->parent_path());
}

}  // namespace tessivar::library
