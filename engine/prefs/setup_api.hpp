// setup_api: whether the hub's first-run setup is done, which path the user
// took and when. The state is only the file setup.json in the engine folder;
// every app may read it, only the hub marks it done or clears it.
#pragma once

#include "api/fwd.hpp"
#include "records/api/prefs.hpp"

namespace tessivar::setup_api {

using records::api::SetupState;

// The stored state, or the default one when the file is missing or does not read.
SetupState read_state();

// GET /engine/v1/setup, POST /engine/v1/setup/done, DELETE /engine/v1/setup.
void register_routes(api::Router& router);

}  // namespace tessivar::setup_api
