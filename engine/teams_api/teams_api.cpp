/*
 * Answers the team reads and holds what the change routes share: the team reply, the refusal, the
 * event and the run on the blocking pool. A change runs first, is announced once it has succeeded,
 * and only then is answered.
 */
#include "teams_api/teams_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "teams/view.hpp"

#include <exception>
#include <optional>
#include <utility>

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
  // The hub without a name gets its own team too. The view points into `query` or `caller`, so
  // both must outlive the lookup below.
  std::string_view app = caller.app == "hub" && named ? std::string_view(*named) : std::string_view(caller.app);
  co_return write_team(teams::team_for_app(*state.teams, app));
}

}  // namespace

api::Reply write_team(const records::Team& team) { return api::json_text_reply(200, json::write_compact(team)); }

api::ErrorReply invalid_team(std::string message) { return api::error_owned(400, "invalid_team", std::move(message)); }

void publish_changed(api::AppState& state) {
  // The assignments are read back from the store, not taken from the change, so the event shows
  // what is stored when it is sent.
  runtime::publish(state.events, "teams.changed",
                   nlohmann::json{{"assignments", nlohmann::json(teams::assignments(*state.teams))}});
}

asio::awaitable<api::Reply> team_change_on_pool(api::AppState& state,
                                                std::function<Result<records::Team, std::string>()> change) {
  // Two layers keep three endings apart: empty means the task threw (500), a held error means the
  // operation refused (400), and a held team is the success (200).
  std::optional<Result<records::Team, std::string>> outcome;
  std::string failure;
  try {
    outcome.emplace(co_await runtime::on_pool(*state.blocking, std::move(change)));
  } catch (const std::exception& e) { failure = std::string("The teams task failed: ") + e.what(); } catch (...) {
    failure = "The teams task ended without a result.";
  }
  if (!outcome) co_return api::error_owned(500, "internal", std::move(failure));
  if (!*outcome) co_return invalid_team(std::move(*outcome).error());
  publish_changed(state);
  co_return write_team(**outcome);
}

// The handlers of the other parts are local to their own files, so those parts must register them;
// a part not called here has no routes.
void register_routes(api::Router& r) {
  r.get("/engine/v1/teams", list_teams);
  r.get("/engine/v1/teams/mine", my_team);
  register_change_routes(r);
  register_import_route(r);
}

}  // namespace tessivar::teams_api
