#include "base/test_hooks.hpp"

#include <cstdlib>

namespace tessivar::test_hooks {

#ifdef TESSIVAR_TEST_HOOKS

std::string build_url(std::string_view name, std::string_view built_in) {
  std::string variable = "TESSIVAR_TEST_URL_" + std::string(name);
  if (const char* url = std::getenv(variable.c_str()); url != nullptr && *url != '\0') return url;
  if (const char* offline = std::getenv("TESSIVAR_TEST_OFFLINE"); offline != nullptr && std::string_view(offline) == "1") {
    return std::string(kOfflineAddress);
  }
  return std::string(built_in);
}

#else

std::string build_url(std::string_view, std::string_view built_in) { return std::string(built_in); }

#endif

}  // namespace tessivar::test_hooks
