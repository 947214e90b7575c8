// pallex_api/routes: the creation routes. Any registered app may list the
// running and waiting jobs, the hosted creation models and the voices, see
// which image model an agent's picture would use, queue and cancel jobs,
// make one picture, speak a line and play a voice's sample.
#pragma once

#include "api/fwd.hpp"

namespace tessivar::pallex_api {

// /engine/v1/pallex and the routes under it.
void register_routes(api::Router& router);

}  // namespace tessivar::pallex_api
