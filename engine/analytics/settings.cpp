// The analytics settings of the build, given by CMake to this file alone so a
// change of token or address recompiles one file.
#include "analytics/settings.hpp"

#include "base/test_hooks.hpp"
#include "base/utf8.hpp"

#ifndef TESSIVAR_ANALYTICS_TOKEN
#error "TESSIVAR_ANALYTICS_TOKEN is set by the build"
#endif
#ifndef TESSIVAR_ANALYTICS_HOST
#error "TESSIVAR_ANALYTICS_HOST is set by the build"
#endif
#ifndef TESSIVAR_ANALYTICS_ARCH
#error "TESSIVAR_ANALYTICS_ARCH is set by the build"
#endif

namespace tessivar::analytics {

std::string project_token() {
  std::string token = test_hooks::build_value("ANALYTICS_TOKEN", TESSIVAR_ANALYTICS_TOKEN);
  return std::string(utf8::trim_space(token));
}

bool available() { return !project_token().empty(); }

std::string ingestion_host() { return test_hooks::build_url("ANALYTICS", TESSIVAR_ANALYTICS_HOST); }

std::string_view build_arch() { return TESSIVAR_ANALYTICS_ARCH; }

}  // namespace tessivar::analytics
