// dictation/routes: POST /engine/v1/dictation (the session's event stream),
// /engine/v1/dictation/stop and /engine/v1/dictation/cancel.
#pragma once

#include "api/fwd.hpp"

namespace tessivar::dictation {

void register_routes(api::Router& router);

}  // namespace tessivar::dictation
