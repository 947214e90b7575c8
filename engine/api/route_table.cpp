/*
 * Builds the complete router before anything is served: it takes over the shared state, gets the
 * guard at construction, and then passes through one registration call after another, each adding
 * its paths to the same object. The unqualified call adds the engine's own routes ahead of the
 * modules'.
 */
#include "api/routes.hpp"

#include "account_api/account_api.hpp"
#include "analytics/routes.hpp"
#include "api/app_state.hpp"
#include "catalog_api/catalog_api.hpp"
#include "gpu_api/gpu_api.hpp"
#include "llm_api/llm_api.hpp"
#include "memory_api/memory_api.hpp"
#include "prefs/appearance_api.hpp"
#include "prefs/notify_api.hpp"
#include "prefs/setup_api.hpp"
#include "prefs/web_api.hpp"
#include "pull_api/pull_api.hpp"
#include "runtime_api/runtime_api.hpp"

namespace tessivar::api {

// Registration needs a mutable Router, while Server::serve takes a shared_ptr to a const one, so
// the routes have to be in place before the result is handed on.
std::unique_ptr<Router> router(std::shared_ptr<AppState> state) {
  auto r = std::make_unique<Router>(std::move(state), guard);
  register_routes(*r);
  account_api::register_routes(*r);
  appearance_api::register_routes(*r);
  notify_api::register_routes(*r);
  setup_api::register_routes(*r);
  web_api::register_routes(*r);
  catalog_api::register_routes(*r);
  analytics::register_routes(*r);
  gpu_api::register_routes(*r);
  runtime_api::register_routes(*r);
  pull_api::register_routes(*r);
  llm_api::register_routes(*r);
  memory_api::register_routes(*r);
  return r;
}

}  // namespace tessivar::api
