/*
 * Strips every trailing slash from the account's configured base before appending the path, so
 * "b//" and "/x" give "b/x".
 */
#include "hosted_api/backend.hpp"

#include "account/account.hpp"
#include "api/app_state.hpp"

namespace tessivar::hosted_api {

std::string backend_address(const api::AppState& state, std::string_view path) {
  std::string_view base = state.account->config.backend_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

}  // namespace tessivar::hosted_api
