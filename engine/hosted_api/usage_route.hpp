// hosted_api/usage_route: whether the hosted models may spend the credits
// the user bought. The backend keeps the choice for the account; the engine
// passes it on with the account's token and tells the listening apps.
#pragma once

#include "api/fwd.hpp"

namespace tessivar::hosted_api {

// PUT /engine/v1/hosted/usage, open to every registered app.
void register_routes(api::Router& r);

}  // namespace tessivar::hosted_api
