// The two routes that take a flight plan in their body: the dry check, open
// to every app, and the save of a bot's plan by Darovo or the hub. Both read
// the body as any JSON value and the plan from it with the plan record's
// own reader, whose texts reach the user.
#include <string>
#include <utility>

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/plan.hpp"
#include "darovo/store.hpp"
#include "darovo_api/darovo_api.hpp"
#include "json/instances.hpp"

namespace tessivar::darovo_api {

namespace {

constexpr std::size_t kPlanBodyLimit = 1'048'576;
constexpr std::string_view kIdMismatch = "The bot id does not match the address.";

Result<records::FlightPlan, api::ErrorReply> read_plan(const nlohmann::json& body) {
  auto plan = json::read_value<records::FlightPlan>(body);
  if (!plan) return Err(api::error_owned(400, "invalid_bot", "The flight plan is not valid: " + plan.error().text()));
  return std::move(*plan);
}

// Stores nothing and never asks whether the id is taken.
boost::asio::awaitable<api::Reply> validate(api::AppState& state, const api::Caller&, api::Request&,
                                            nlohmann::json body) {
  auto plan = read_plan(body);
  if (!plan) co_return std::move(plan).error();
  if (auto problem = darovo::plan::validate(*plan)) co_return api::error_owned(400, "invalid_bot", std::move(*problem));
  co_return api::json_reply(
      {{"missingSecrets", darovo::missing_secrets(state.darovo->vault, *plan)}, {"plan", json::to_value(*plan)}});
}

// The save of a plan read from a body, one job on the blocking pool: the
// store's save, then darovo.bots.changed and 200 with the saved `plan` and
// the bot's summary as `status` (null when the bot is gone again), or 400
// "invalid_bot" with the store's refusal.
api::Reply save_plan_blocking(api::AppState& state, records::FlightPlan plan) {
  auto saved = darovo::save_plan(*state.darovo, std::move(plan));
  if (!saved) return api::error_owned(400, "invalid_bot", std::move(saved).error());
  publish_bots_changed(state, saved->id);
  auto found = darovo::bot_view(*state.darovo, saved->id);
  return api::json_reply(
      {{"plan", json::to_value(*saved)}, {"status", found ? bot_value(found->second) : nlohmann::json(nullptr)}});
}

boost::asio::awaitable<api::Reply> put_bot(api::AppState& state, const api::Caller&, api::Request& req,
                                           nlohmann::json body) {
  auto plan = read_plan(body);
  if (!plan) co_return std::move(plan).error();
  if (plan->id != req.param("id")) co_return api::error(400, "invalid_bot", kIdMismatch);
  co_return co_await blocking_reply(state, [&] { return save_plan_blocking(state, std::move(*plan)); });
}

}  // namespace

void register_plan_routes(api::Router& r) {
  r.post("/engine/v1/darovo/validate", validate).body_limit(kPlanBodyLimit);
  r.put("/engine/v1/darovo/bots/{id}", put_bot).body_limit(kPlanBodyLimit).access(api::darovo_or_hub());
}

}  // namespace tessivar::darovo_api
