// pallex_api/routes: the creation routes. Any registered app may list the
// running and waiting jobs, the hosted creation models and the voices, and
// see which image model an agent's picture would use.
#pragma once

namespace tessivar::api {
class Router;
}  // namespace tessivar::api

namespace tessivar::pallex_api {

// GET /engine/v1/pallex, .../models, .../voices and .../agent-image.
void register_routes(api::Router& router);

}  // namespace tessivar::pallex_api
