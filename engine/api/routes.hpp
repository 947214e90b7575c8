// routes: the route table of the main listener. api::router builds it once
// from each module's register function; a module adds its routes there as
// it lands, so a route whose module is not built is simply absent.
#pragma once

#include "api/http/router.hpp"

#include <memory>

namespace tessivar::api {

struct AppState;

// The engine's own routes: status, shutdown, ping, clients and events.
void register_routes(Router& router);

std::unique_ptr<Router> router(std::shared_ptr<AppState> state);

}  // namespace tessivar::api
