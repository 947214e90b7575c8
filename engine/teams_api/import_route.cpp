#include "teams_api/teams_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "records/api/teams.hpp"
#include "teams/import.hpp"

#include <memory>
#include <utility>

namespace tessivar::teams_api {

namespace {

// The body is read before anything is looked up, so an app that imported
// already is still refused an unreadable one.
boost::asio::awaitable<api::Reply> import_teams(api::AppState& state, const api::Caller& caller, api::Request&,
                                                records::api::LegacyStore body) {
  co_return co_await team_change_on_pool(
      state, [store = state.teams, app = caller.app, body = std::move(body)]() mutable {
        return teams::import_legacy(*store, app, teams::import_label(app), std::move(body));
      });
}

}  // namespace

void register_import_route(api::Router& r) { r.post("/engine/v1/teams/import", import_teams).body_limit(4'194'304); }

}  // namespace tessivar::teams_api
