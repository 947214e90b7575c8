// The automation as a whole: its overview with the counts and the runner,
// the list of bots as summaries, and the grounding of every launched bot.
#include <string>

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_api/darovo_api.hpp"
#include "json/instances.hpp"

namespace tessivar::darovo_api {

namespace {

// The version of the runner line protocol this engine speaks.
constexpr int kRunnerProtocol = 1;

// The runner lookup reads the installed apps' files.
boost::asio::awaitable<api::Reply> overview(api::AppState& state, api::Request&) {
  co_return co_await blocking_reply(state, [&state] {
    bool found = find_runner().has_value();
    return api::json_reply({{"counts", darovo::summary(*state.darovo)},
                            {"parallel", kFlightsInAir},
                            {"runner", {{"found", found}, {"protocol", kRunnerProtocol}}}});
  });
}

boost::asio::awaitable<api::Reply> list_bots(api::AppState& state, api::Request&) {
  nlohmann::json bots = nlohmann::json::array();
  for (const darovo::BotView& view : darovo::list_bot_views(*state.darovo)) bots.push_back(bot_value(view));
  co_return api::json_reply({{"bots", std::move(bots)}});
}

// Every grounding writes its bot's state file.
boost::asio::awaitable<api::Reply> ground_all_route(api::AppState& state, const api::Caller& caller, api::Request&) {
  co_return co_await blocking_reply(state, [&] {
    std::size_t grounded = ground_all(state, caller.app);
    return api::json_reply({{"counts", darovo::summary(*state.darovo)}, {"grounded", grounded}});
  });
}

}  // namespace

nlohmann::json bot_value(const darovo::BotView& view) {
  nlohmann::json out = {{"description", view.description},        {"id", view.id},          {"launched", view.launched},
                        {"missingSecrets", view.missing_secrets}, {"name", view.name},      {"state", view.state},
                        {"updatedAt", view.updated_at},           {"version", view.version}};
  if (view.grounded_by_zeph) out["groundedByZeph"] = json::to_value(*view.grounded_by_zeph);
  if (view.last_flight) out["lastFlight"] = flight_value(*view.last_flight);
  if (view.next_flight_at) out["nextFlightAt"] = *view.next_flight_at;
  return out;
}

void register_overview_routes(api::Router& r) {
  r.get("/engine/v1/darovo", overview);
  r.get("/engine/v1/darovo/bots", list_bots);
  r.post("/engine/v1/darovo/ground-all", ground_all_route).access(api::darovo_or_hub());
}

}  // namespace tessivar::darovo_api
