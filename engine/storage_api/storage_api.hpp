// storage_api: the storage routes. Owns the data-folder move request, which
// checks, plans and starts the move task and answers at once, and the
// storage report of the folders, the disks and the move flag.
#pragma once

#include "api/fwd.hpp"

namespace tessivar::storage_api {

// GET /engine/v1/storage (every app) and POST /engine/v1/storage/move (the hub).
void register_routes(api::Router& router);

}  // namespace tessivar::storage_api
