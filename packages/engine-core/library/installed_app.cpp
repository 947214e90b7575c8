#include "library/installed_app.hpp"

#include "base/utf8.hpp"
#include "paths/paths.hpp"
#include "platform/installed_apps.hpp"

#include <system_error>

namespace tessivar::library {
namespace {

// White space first, then the quotes that installers put around paths.
std::string_view trim_location(std::string_view text) {
  text = utf8::trim_space(text);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return text;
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
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return std::nullopt;
  return InstalledApp{std::move(folder), std::move(found->display_version), std::move(exe)};
}

}  // namespace tessivar::library
