#include "teams_api/teams_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "records/api/teams.hpp"
#include "teams/operations.hpp"
#include "teams/view.hpp"

#include <memory>
#include <utility>

namespace tessivar::teams_api {

namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;

// Checked in the handler, not as the route's rule: an app that names
// itself in the body may go on.
constexpr api::AccessRule kChooseForOthers = api::hub_only("Only Tessivar Hub can choose the team of another app.");

// Every change but the team saves: {"ok":true} after `teams.changed`, or
// the operation's message.
Reply change_reply(AppState& state, Status<std::string> outcome) {
  if (!outcome) return invalid_team(std::move(outcome).error());
  publish_changed(state);
  return api::json_text_reply(200, R"({"ok":true})");
}

// The team is read again after the event, as GET /engine/v1/teams/mine
// would: after choosing `starter` that is the starter team, stored or not.
asio::awaitable<Reply> assign_team(AppState& state, const Caller& caller, Request&, records::api::AssignBody body) {
  const std::string app = body.app ? std::move(*body.app) : caller.app;
  if (app != caller.app) {
    if (auto refused = api::refusal(&kChooseForOthers, caller)) co_return *refused;
  }
  if (auto done = teams::assign_team(*state.teams, app, body.team_id); !done)
    co_return invalid_team(std::move(done).error());
  publish_changed(state);
  co_return write_team(teams::team_for_app(*state.teams, app));
}

asio::awaitable<Reply> delete_team(AppState& state, const Caller&, Request& req) {
  co_return change_reply(state, teams::delete_team(*state.teams, req.param("id")));
}

asio::awaitable<Reply> delete_agent(AppState& state, const Caller&, Request& req) {
  co_return change_reply(state, teams::delete_agent(*state.teams, req.param("id")));
}

// The path names the team; an `id` in the body is not read.
asio::awaitable<Reply> put_team(AppState& state, const Caller&, Request& req, records::api::TeamBody body) {
  co_return co_await team_change_on_pool(
      state, [store = state.teams, id = std::string(req.param("id")), body = std::move(body)]() mutable {
        return teams::save_team(*store, id, body.name, std::move(body.members));
      });
}

asio::awaitable<Reply> put_agent(AppState& state, const Caller&, Request& req, records::Blueprint body) {
  if (body.id != req.param("id")) co_return invalid_team("The agent id does not match the address.");
  auto stored = teams::save_agent(*state.teams, std::move(body));
  if (!stored) co_return invalid_team(std::move(stored).error());
  publish_changed(state);
  co_return api::json_text_reply(200, json::write_compact(*stored));
}

}  // namespace

// None of these asks to be cancelled when the client goes: once the body
// is read the change runs to its end and is announced.
void register_change_routes(api::Router& r) {
  r.post("/engine/v1/teams/assign", assign_team);
  r.put("/engine/v1/teams/{id}", put_team).body_limit(2'097'152);
  r.del("/engine/v1/teams/{id}", delete_team);
  r.put("/engine/v1/agents/{id}", put_agent);
  r.del("/engine/v1/agents/{id}", delete_agent);
}

}  // namespace tessivar::teams_api
