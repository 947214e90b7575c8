// The runtime download's build settings, given by CMake to this file alone
// so a change recompiles one file.
#include "ollama/install.hpp"

#include "base/test_hooks.hpp"
#include "ollama/ollama.hpp"

#ifndef TESSIVAR_RUNTIME_RELEASE_HOST
#error "TESSIVAR_RUNTIME_RELEASE_HOST is set by the build"
#endif
#ifndef TESSIVAR_RUNTIME_ARCHIVE
#error "TESSIVAR_RUNTIME_ARCHIVE is set by the build"
#endif
#ifndef TESSIVAR_RUNTIME_ARCHIVE_SHA256
#error "TESSIVAR_RUNTIME_ARCHIVE_SHA256 is set by the build"
#endif
#ifndef TESSIVAR_RUNTIME_PROGRAM_SHA256
#error "TESSIVAR_RUNTIME_PROGRAM_SHA256 is set by the build"
#endif
#ifndef TESSIVAR_RUNTIME_ARCHIVE_SIZE
#error "TESSIVAR_RUNTIME_ARCHIVE_SIZE is set by the build"
#endif

namespace tessivar::ollama {

// The version in the address is the same constant that names the runtime folder. A new version
// needs matching digests and size from the build, or the download fails its digest check. With an
// archive named "a.tgz" the path ends in "/v0.35.1/a.tgz".
InstallSettings build_install_settings() {
  std::string archive = TESSIVAR_RUNTIME_ARCHIVE;
  std::string url = std::string("https://") + TESSIVAR_RUNTIME_RELEASE_HOST + "/ollama/ollama/releases/download/" +
                    std::string(kVersion) + "/" + archive;
  // Filled by position: address, name, archive digest, program digest, size. The first four are
  // strings, so swapping two still compiles.
  return InstallSettings{test_hooks::build_url("RUNTIME_DOWNLOAD", url), archive, TESSIVAR_RUNTIME_ARCHIVE_SHA256,
                         TESSIVAR_RUNTIME_PROGRAM_SHA256, TESSIVAR_RUNTIME_ARCHIVE_SIZE};
}

}  // namespace tessivar::ollama
