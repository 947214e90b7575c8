// The flight routes: recent flights as summaries from the index, and one
// whole flight from its record file, both read only and for Darovo and the
// hub alone, as the vault is: a flight's steps hold what its bot read and
// sent. The module's route list and its one hop onto the blocking pool.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/readers.hpp"
#include "api/http/router.hpp"
#include "darovo/flights.hpp"
#include "darovo/store.hpp"
#include "json/instances.hpp"
#include "records/api/automation.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::darovo_api {

namespace {

using boost::asio::awaitable;

constexpr std::uint64_t kDefaultListed = 50;
constexpr std::uint64_t kMostListed = 500;

awaitable<api::Reply> list_flights(api::AppState& state, const api::Caller&, api::Request& req) {
  auto query = api::read_query(req, {"bot", "limit"});
  if (!query) co_return std::move(query).error();
  std::uint64_t limit = kDefaultListed;
  if (const auto& given = query->get("limit")) {
    auto read = api::query_count("limit", *given);
    if (!read) co_return std::move(read).error();
    limit = std::clamp<std::uint64_t>(*read, 1, kMostListed);
  }
  nlohmann::json flights = nlohmann::json::array();
  for (const auto& summary : darovo::flights::list(*state.darovo, query->get("bot"), limit))
    flights.push_back(flight_value(summary));
  co_return api::json_reply({{"flights", std::move(flights)}});
}

awaitable<api::Reply> get_flight(api::AppState& state, const api::Caller&, api::Request& req) {
  auto flight = darovo::flights::load(*state.darovo, req.param("id"));
  if (!flight) co_return api::error(404, "not_found", kNoFlight);
  co_return api::json_text_reply(200, json::write_compact(*flight));
}

}  // namespace

nlohmann::json flight_value(const records::FlightSummary& summary) { return json::to_value(summary); }

boost::asio::awaitable<api::Reply> blocking_reply(const api::AppState& state, std::function<api::Reply()> work) {
  std::optional<api::Reply> reply;
  std::string failure;
  try {
    co_await runtime::run_on_pool(*state.blocking, [&] { reply = work(); });
  } catch (const std::exception& e) { failure = e.what(); }
  if (!reply) co_return api::error_owned(500, "internal", std::move(failure));
  co_return std::move(*reply);
}

void register_flight_routes(api::Router& r) {
  r.get("/engine/v1/darovo/flights", list_flights).access(api::darovo_or_hub());
  r.get("/engine/v1/darovo/flights/{id}", get_flight).access(api::darovo_or_hub());
}

void register_routes(api::Router& r) {
  register_flight_routes(r);
  register_overview_routes(r);
  register_bot_routes(r);
  register_plan_routes(r);
  register_answer_route(r);
  register_vault_routes(r);
  register_knowledge_routes(r);
  r.post("/engine/v1/darovo/image", post_image).access(api::darovo_or_hub()).cancel_on_disconnect();
}

}  // namespace tessivar::darovo_api
