// The flight routes: recent flights as summaries from the index, and one
// whole flight from its record file. Both read only, open to every app.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/readers.hpp"
#include "api/http/router.hpp"
#include "darovo/flights.hpp"
#include "darovo/store.hpp"
#include "json/instances.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tessivar::darovo_api {

namespace {

using boost::asio::awaitable;

constexpr std::uint64_t kDefaultListed = 50;
constexpr std::uint64_t kMostListed = 500;

awaitable<api::Reply> list_flights(api::AppState& state, api::Request& req) {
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

awaitable<api::Reply> get_flight(api::AppState& state, api::Request& req) {
  auto flight = darovo::flights::load(*state.darovo, req.param("id"));
  if (!flight) co_return api::error(404, "not_found", kNoFlight);
  co_return api::json_text_reply(200, json::write_compact(*flight));
}

}  // namespace

nlohmann::json flight_value(const records::FlightSummary& summary) { return json::to_value(summary); }

void register_routes(api::Router& r) {
  r.get("/engine/v1/darovo/flights", list_flights);
  r.get("/engine/v1/darovo/flights/{id}", get_flight);
  register_vault_routes(r);
  register_knowledge_routes(r);
}

}  // namespace tessivar::darovo_api
