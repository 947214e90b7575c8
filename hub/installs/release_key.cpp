// The release key of the build, given by CMake to this file alone so a
// change of key recompiles one file. A build without one installs nothing.
#include "base/test_hooks.hpp"

#include <string>

#ifndef TESSIVAR_RELEASE_KEY
#error "TESSIVAR_RELEASE_KEY is set by the build"
#endif

namespace tessivar::installs {

std::string release_key_text() { return test_hooks::build_value("RELEASE_KEY", TESSIVAR_RELEASE_KEY); }

}  // namespace tessivar::installs
