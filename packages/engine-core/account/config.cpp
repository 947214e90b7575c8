/*
 * Builds the sign-in settings afresh on each call: the build's values are taken first, and each
 * then serves as the fallback while its environment variable is looked up.
 */
#include "account/config.hpp"

#include "base/utf8.hpp"

#include <cstdlib>

// The build fixes these (CMake cache variables of engine-core).
#if !defined(TESSIVAR_AUTH0_DOMAIN_DEFAULT) || !defined(TESSIVAR_AUTH0_CLIENT_ID_DEFAULT) || \
    !defined(TESSIVAR_AUTH0_AUDIENCE_DEFAULT) || !defined(TESSIVAR_BACKEND_URL_DEFAULT) ||   \
    !defined(TESSIVAR_PORTAL_URL_DEFAULT)
#error "the sign-in defaults come from the build"
#endif

namespace tessivar::account {
// The view points at the environment's text or at the fallback, and the returned string is a copy.
// The slash loop runs on either source, so "  host// " from the environment and a fallback of
// "host/" both give "host".
std::string env_or_default(const char* variable, std::string_view fallback) {
  std::string_view value = fallback;
  if (const char* raw = std::getenv(variable); raw != nullptr && utf8::is_valid(raw)) {
    std::string_view trimmed = utf8::trim_space(raw);
    if (!trimmed.empty()) value = trimmed;
  }
  while (value.ends_with('/')) value.remove_suffix(1);
  return std::string(value);
}

AuthConfig built_in_auth_config() {
  // Filled by position: the order must match AuthConfig's members, and since all five are text a
  // swap would still compile.
  return AuthConfig{TESSIVAR_AUTH0_DOMAIN_DEFAULT, TESSIVAR_AUTH0_CLIENT_ID_DEFAULT, TESSIVAR_AUTH0_AUDIENCE_DEFAULT,
                    TESSIVAR_BACKEND_URL_DEFAULT, TESSIVAR_PORTAL_URL_DEFAULT};
}

AuthConfig auth_config_from_env() {
  AuthConfig built_in = built_in_auth_config();
  return AuthConfig{
      env_or_default("TESSIVAR_AUTH0_DOMAIN", built_in.domain),
      env_or_default("TESSIVAR_AUTH0_CLIENT_ID", built_in.client_id),
      env_or_default("TESSIVAR_AUTH0_AUDIENCE", built_in.audience),
      env_or_default("TESSIVAR_BACKEND_URL", built_in.backend_url),
      env_or_default("TESSIVAR_PORTAL_URL", built_in.portal_url),
  };
}

}  // namespace tessivar::account
