// dictation/routes: POST /engine/v1/dictation (the session's event stream),
// /engine/v1/dictation/stop and /engine/v1/dictation/cancel.
#pragma once

namespace tessivar::api {
class Router;
}

namespace tessivar::dictation {

void register_routes(api::Router& router);

}  // namespace tessivar::dictation
