// creations_api/routes: the creation record and creation file routes.
#pragma once

#include "api/fwd.hpp"

namespace tessivar::creations_api {

// GET /engine/v1/creations/{collection}, GET and PUT
// /engine/v1/creations/{collection}/{id}, GET and PUT
// /engine/v1/creations/{collection}/{id}/{file}.
void register_routes(api::Router& router);

}  // namespace tessivar::creations_api
