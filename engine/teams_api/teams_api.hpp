// teams_api: the routes through which the apps read and change the team
// store, the team reply they share, and the `teams.changed` event that
// every change announces.
#pragma once

#include "api/fwd.hpp"
#include "base/result.hpp"
#include "records/teams.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace tessivar::teams_api {

// 200 with the team as compact JSON in its record order.
api::Reply write_team(const records::Team& team);

// `teams.changed` with the stored assignments; a route calls it after its
// change succeeded (and the store's lock is released), before it replies.
void publish_changed(api::AppState& state);

// 400 invalid_team: every refusal of the teams and agents routes, with the
// operation's message as it came.
api::ErrorReply invalid_team(std::string message);

// A change that answers with a team, run on the blocking pool: the team
// after `teams.changed`, the change's message as 400 invalid_team, a task
// that failed as 500 internal with what went wrong. It finishes when the
// client has gone, so a stored change is always announced.
boost::asio::awaitable<api::Reply> team_change_on_pool(api::AppState& state,
                                                       std::function<Result<records::Team, std::string>()> change);

// Every route of the module; each part of it adds its own.
void register_routes(api::Router& router);
// POST /engine/v1/teams/assign, PUT and DELETE of teams and agents.
void register_change_routes(api::Router& router);
// POST /engine/v1/teams/import.
void register_import_route(api::Router& router);

}  // namespace tessivar::teams_api
