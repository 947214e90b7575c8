// phone_link/routes: the hub's routes of the phone link. Every app may read
// the status; only the hub switches the link, decides pairing requests and
// forgets devices.
#pragma once

#include "api/fwd.hpp"

namespace tessivar::phone_link {

// GET /engine/v1/phone, POST .../enabled and .../requests/{id}, DELETE
// .../devices/{id}.
void register_routes(api::Router& router);

}  // namespace tessivar::phone_link
