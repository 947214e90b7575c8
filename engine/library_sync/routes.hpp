// library_sync/routes: the hub's routes of the library backup. Every app may
// read the status; only the hub switches the backup, asks for a pass, takes
// an item off the excluded list and deletes cloud copies.
#pragma once

#include "api/fwd.hpp"

namespace tessivar::library_sync {

// GET and POST /engine/v1/library/sync, and POST .../now, .../include,
// .../remove and .../clear under it.
void register_routes(api::Router& router);

}  // namespace tessivar::library_sync
