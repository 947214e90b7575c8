// analytics/routes: the usage-analytics routes. Every app may read the
// consent status and post its own events; only the hub sees what is queued
// and sent, and only the hub records the user's decision.
#pragma once

#include "api/fwd.hpp"

namespace tessivar::analytics {

// GET /engine/v1/analytics, GET /engine/v1/analytics/preview,
// POST /engine/v1/analytics/events and POST /engine/v1/analytics/consent.
void register_routes(api::Router& router);

}  // namespace tessivar::analytics
