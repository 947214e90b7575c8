// teams_api: the routes through which the apps read and change the team
// store, the team reply they share, and the `teams.changed` event that
// every change announces.
#pragma once

#include "records/teams.hpp"

namespace tessivar::api {
class Router;
struct AppState;
struct Reply;
}  // namespace tessivar::api

namespace tessivar::teams_api {

// 200 with the team as compact JSON in its record order.
api::Reply write_team(const records::Team& team);

// `teams.changed` with the stored assignments; a route calls it after its
// change succeeded (and the store's lock is released), before it replies.
void publish_changed(api::AppState& state);

// GET /engine/v1/teams and GET /engine/v1/teams/mine.
void register_routes(api::Router& router);

}  // namespace tessivar::teams_api
