// handoffs/routes: the library routes and the media route.
#pragma once

namespace tessivar::api {
class Router;
}

namespace tessivar::handoffs {

// GET and POST /engine/v1/library, GET and DELETE /engine/v1/library/{id},
// and GET /engine/v1/media/{token}/{id}/{variant}.
void register_routes(api::Router& router);

}  // namespace tessivar::handoffs
