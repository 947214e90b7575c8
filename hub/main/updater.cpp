// The updater's settings. The release host is given by CMake to this file
// alone, so a change of host recompiles one file.
#include "main/main.hpp"

#include "base/test_hooks.hpp"
#include "installs/installs.hpp"

#ifndef TESSIVAR_HUB_RELEASE_HOST
#error "TESSIVAR_HUB_RELEASE_HOST is set by the build"
#endif

namespace tessivar::main {

UpdaterSettings updater_settings() {
  return {test_hooks::build_url("HUB_RELEASE", TESSIVAR_HUB_RELEASE_HOST) + "/apps/hub/stable/latest.json",
          installs::release_key_text()};
}

}  // namespace tessivar::main
