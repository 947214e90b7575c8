#include "api/routes.hpp"

#include "api/app_state.hpp"
#include "api/catalog_api.hpp"

namespace tessivar::api {

std::unique_ptr<Router> router(std::shared_ptr<AppState> state) {
  auto r = std::make_unique<Router>(std::move(state));
  register_routes(*r);
  catalog_api::register_routes(*r);
  return r;
}

}  // namespace tessivar::api
