// brands_api/routes: the brand kit routes.
#pragma once

#include "api/fwd.hpp"

namespace tessivar::brands_api {

// GET /engine/v1/brands, GET and PUT /engine/v1/brands/{id}, GET, PUT and
// DELETE /engine/v1/brands/{id}/assets/{asset}, POST /engine/v1/brands/fetch.
void register_routes(api::Router& router);

}  // namespace tessivar::brands_api
