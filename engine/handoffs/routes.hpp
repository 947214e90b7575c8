// handoffs/routes: the library routes, the media route and the handoff
// routes through which apps hand library items to each other and answer.
#pragma once

#include "api/fwd.hpp"

namespace tessivar::handoffs {

// GET and POST /engine/v1/library, GET and DELETE /engine/v1/library/{id},
// GET /engine/v1/media/{token}/{id}/{variant}, and the handoff routes below.
void register_routes(api::Router& router);

// GET and POST /engine/v1/handoffs and GET /engine/v1/handoffs/targets.
void register_handoff_routes(api::Router& router);
// POST /engine/v1/handoffs/{id}/accept, /complete and /reject, and
// DELETE /engine/v1/handoffs/{id}.
void register_answer_routes(api::Router& router);

}  // namespace tessivar::handoffs
