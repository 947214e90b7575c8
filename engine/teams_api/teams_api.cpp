#include "teams_api/teams_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "runtime/events.hpp"
#include "teams/view.hpp"

namespace tessivar::teams_api {

namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;

asio::awaitable<Reply> list_teams(AppState& state, const Caller&, Request&) {
  co_return api::json_text_reply(200, teams::write_view(teams::teams_view(*state.teams, teams::kDefaultApps)));
}

// Only the hub may ask for another app's team; anyone else gets their own.
asio::awaitable<Reply> my_team(AppState& state, const Caller& caller, Request& req) {
  auto query = api::read_query(req, {"app"});
  if (!query) co_return std::move(query).error();
  const auto& named = query->get("app");
  std::string_view app = caller.app == "hub" && named ? std::string_view(*named) : std::string_view(caller.app);
  co_return write_team(teams::team_for_app(*state.teams, app));
}

}  // namespace

api::Reply write_team(const records::Team& team) { return api::json_text_reply(200, json::write_compact(team)); }

void publish_changed(api::AppState& state) {
  runtime::publish(state.events, "teams.changed",
                   nlohmann::json{{"assignments", nlohmann::json(teams::assignments(*state.teams))}});
}

void register_routes(api::Router& r) {
  r.get("/engine/v1/teams", list_teams);
  r.get("/engine/v1/teams/mine", my_team);
}

}  // namespace tessivar::teams_api
