// gateway_link/routes: the hub's routes of the gateway on the main
// listener: the settings view, the switch, disconnecting an app, the
// registry sync and the user's decision on a consent request. Every app may
// read the view, disconnect an app and sync; only the hub switches the
// gateway and decides for the user.
#pragma once

#include "api/fwd.hpp"

namespace tessivar::gateway_link {

// GET /engine/v1/gateway, POST .../enabled, DELETE .../grants/{client_id},
// POST .../sync and POST .../requests/{id}.
void register_routes(api::Router& router);

}  // namespace tessivar::gateway_link
