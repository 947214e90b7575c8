#include "api/routes.hpp"

#include "api/account_api.hpp"
#include "api/app_state.hpp"

namespace tessivar::api {

std::unique_ptr<Router> router(std::shared_ptr<AppState> state) {
  auto r = std::make_unique<Router>(std::move(state));
  register_routes(*r);
  register_account_routes(*r);
  return r;
}

}  // namespace tessivar::api
