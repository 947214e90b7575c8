// Running a downloaded installer. Only a file whose signature matched gets
// here (release::download gives no path otherwise).
#include "installs/installs.hpp"

#include "base/os_error.hpp"
#include "platform/spawn.hpp"

namespace tessivar::installs {

Result<int, std::string> spawn_installer(const std::filesystem::path& installer,
                                         const std::optional<std::filesystem::path>& folder) {
  process::SpawnOptions options;
  options.program = installer;
  options.args = {"/S"};
  // Raw, never quoted: the installers read everything after "/D=" as the
  // folder, blanks included.
  if (folder) options.args.push_back("/D=" + folder->string());
  options.in = options.out = options.err = process::Stdio::null();
  options.grouping = process::Grouping::OwnGroup;
  auto child = process::spawn(options);
  if (!child) return Err(os_error::text(child.error().os_error));
  return child->wait().shell_code();
}

}  // namespace tessivar::installs
