// account/config: the sign-in settings, where the identity service and the
// maker's backend are. Each comes from its environment variable when set,
// else from the address fixed in the build; both programs build them by
// this one rule.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::account {

struct AuthConfig {
  std::string domain;       // the identity service's host (and port), no scheme
  std::string client_id;    // our client at the identity service
  std::string audience;     // the maker's API at the identity service
  std::string backend_url;  // the maker's backend, no trailing "/"
  std::string portal_url;   // the maker's web portal, no trailing "/"
};

// The variable's value trimmed of white space, else `fallback` when it is
// unset, not valid UTF-8 or blank; then every trailing "/" removed.
std::string env_or_default(const char* variable, std::string_view fallback);

// TESSIVAR_AUTH0_DOMAIN, TESSIVAR_AUTH0_CLIENT_ID, TESSIVAR_AUTH0_AUDIENCE,
// TESSIVAR_BACKEND_URL and TESSIVAR_PORTAL_URL.
AuthConfig auth_config_from_env();

// The build's own values, before the environment has its say.
AuthConfig built_in_auth_config();

}  // namespace tessivar::account
