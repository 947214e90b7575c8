// The flight starter and the flight tasks: queued flights take the free
// places in the air, the oldest first whose bot is not flying, and each
// flight's task reports its end to the failure count and frees its place.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_api/queue.hpp"
#include "files/log.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/strand.hpp>

#include <set>
#include <utility>

namespace tessivar::darovo_api {

namespace {

using records::FlightStatus;

// The bots in the air, or nothing when no place is free.
std::optional<std::set<std::string>> bots_in_air(FlightQueue& queue) {
  return queue.with_controls([](ControlMap& controls) -> std::optional<std::set<std::string>> {
    if (controls.size() >= kFlightsInAir) return std::nullopt;
    std::set<std::string> bots;
    for (const auto& [id, control] : controls) bots.insert(control->bot_id);
    return bots;
  });
}

// Takes the first queued id whose bot is not in the air out of the queue;
// the ids passed over keep their order.
std::optional<std::string> take_next(api::AppState& state, const std::set<std::string>& busy) {
  return state.flights->with_queue([&](std::deque<QueuedFlight>& queue) -> std::optional<std::string> {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (busy.contains(it->bot_id)) continue;
      std::string id = std::move(it->flight_id);
      queue.erase(it);
      return id;
    }
    return std::nullopt;
  });
}

// What a live flight's end tells the failure count: nothing, a success, or
// a failure with its text.
std::optional<std::optional<std::string>> outcome_of(const records::Flight& flight) {
  if (flight.mode != records::FlightMode::Live) return std::nullopt;
  if (flight.status == FlightStatus::Grounded) return std::nullopt;
  if (flight.status != FlightStatus::Failed) return std::optional<std::string>();
  if (flight.error && (flight.error->code == "runner_missing" || flight.error->code == "engine_stopped"))
    return std::nullopt;
  return std::optional<std::string>(flight.error ? flight.error->message : "The flight failed.");
}

// Everything after a flight's end, in one place: its entries go, its final
// record is published, a live flight's end is counted and a grounding it
// causes announced, and the starter hears of the free place.
boost::asio::awaitable<void> after_flight(std::shared_ptr<api::AppState> state, const records::Flight& flight) {
  FlightQueue& flights = *state->flights;
  flights.with_controls([&](ControlMap& controls) { controls.erase(flight.id); });
  flights.with_runners([&](RunnerMap& runners) { runners.erase(flight.id); });
  // The stop's record stands: this end is the stop's doing, not the bot's.
  if (flights.stopping()) co_return;
  publish_flight(*state, flight);
  if (auto outcome = outcome_of(flight)) {
    auto reason = co_await runtime::on_pool(
        *state->blocking, [&] { return darovo::record_flight_outcome(*state->darovo, flight.bot_id, *outcome); });
    if (reason) {
      main::log("darovo: Zeph grounded " + flight.bot_id + ": " + *reason);
      runtime::publish(state->events, "darovo.grounded",
                       {{"botId", flight.bot_id}, {"botName", flight.bot_name}, {"reason", *reason}});
      stop_bot_flights(*state, flight.bot_id);
    }
    publish_bots_changed(*state, flight.bot_id);
  }
  flights.starter.notify_one();
}

}  // namespace

void start_queued_flights(const std::shared_ptr<api::AppState>& state, const boost::asio::any_io_executor& ex) {
  // The stop has taken the runners: a flight started now would be left open.
  if (state->flights->stopping()) return;
  for (;;) {
    auto busy = bots_in_air(*state->flights);
    if (!busy) return;
    auto chosen = take_next(*state, *busy);
    if (!chosen) return;
    // A stop of its bot may have ended it while it waited.
    auto flight = darovo::flights::load(*state->darovo, *chosen);
    if (!flight || flight->status != FlightStatus::Queued) continue;
    auto control = std::make_shared<FlightControl>();
    control->bot_id = flight->bot_id;
    state->flights->with_controls([&](ControlMap& controls) { controls[*chosen] = control; });
    runtime::spawn(boost::asio::make_strand(ex), flight_task(state, std::move(*flight), std::move(control)),
                   "darovo flight " + *chosen);
  }
}

boost::asio::awaitable<void> flight_task(std::shared_ptr<api::AppState> state, records::Flight flight,
                                         std::shared_ptr<FlightControl> control) {
  runtime::ActivityGuard job(state->lifecycle, runtime::ActivityGuard::Kind::Job);
  records::Flight final_record = co_await fly_flight(*state, std::move(flight), *control);
  control->answers.close();
  control.reset();
  co_await after_flight(state, final_record);
}

}  // namespace tessivar::darovo_api
