/*
 * Takes flights from a start request into the queue and out again when their bot is grounded, and
 * saves and announces their records. A start checks the bot, stores a new flight, publishes it,
 * queues its ids and then wakes the starter, so an entry in the queue refers to a record that was
 * already stored. Grounding treats the two stages differently: queued flights are removed and
 * closed here, while running ones are only signalled through the shared control map. Saves look
 * for the bot before and after writing, because it can be deleted meanwhile. The text helpers at
 * the end shorten and mask what flights keep and show.
 */
#include "darovo_api/queue.hpp"

#include "api/app_state.hpp"
#include "api/http/access.hpp"
#include "api/http/error_reply.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "darovo/flights.hpp"
#include "darovo/store.hpp"
#include "darovo_api/darovo_api.hpp"
#include "files/log.hpp"
#include "json/instances.hpp"
#include "runtime/events.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

namespace tessivar::darovo_api {

// Both ends belong to one queue: send puts lines in at `in_`, and the receiving calls and close
// work on `out_`.
AnswerBox::AnswerBox() {
  auto [in, out] = runtime::make_queue<std::string>();
  in_ = std::move(in);
  out_ = std::move(out);
}

// answer_flight reports a false from here as NotRunning.
bool AnswerBox::send(std::string line) { return in_.send(std::move(line)); }

void AnswerBox::close() { out_.close(); }

boost::asio::awaitable<std::optional<std::string>> AnswerBox::receive() { return out_.next(); }

std::optional<std::string> AnswerBox::try_receive() { return out_.try_next(); }

// Does not wake the starter; queue_flight does that after the push, so the starter finds the entry
// when it looks.
void FlightQueue::push(QueuedFlight flight) {
  std::lock_guard lock(queue_mu_);
  queue_.push_back(std::move(flight));
}

// The record is stored first because the queue holds only ids, and stop_bot_flights loads the
// flight by them. If creating it fails, nothing is announced or queued.
Result<records::Flight, std::string> queue_flight(api::AppState& state, const records::FlightPlan& plan,
                                                  records::FlightMode mode, records::FlightTrigger trigger) {
  auto flight = darovo::flights::create(*state.darovo, plan, mode, std::move(trigger));
  if (!flight) return flight;
  publish_flight(state, *flight);
  state.flights->push({flight->id, flight->bot_id});
  state.flights->starter.notify_one();
  return flight;
}

// Starts a flight on request, by hand or as a test. A test flight skips the daily limit, but it
// still needs steps and is still refused while the bot has another flight open.
api::Reply start_flight(api::AppState& state, const api::Caller& caller, std::string_view bot_id, bool test) {
  if (!api::is_darovo_or_hub(caller)) return api::error(403, "darovo_only", kDarovoOnly);
  // From the in-flight check to the queueing: a second start for the bot
  // must see the first one's flight.
  auto turn = state.flights->start_turn();
  auto plan = darovo::plan_of(*state.darovo, bot_id);
  if (!plan) return api::error(404, "not_found", kNoBot);
  if (plan->steps.empty()) return api::error(400, "invalid_bot", kNoSteps);
  if (darovo::is_in_flight(*state.darovo, bot_id)) return api::error(409, "in_flight", kInFlight);
  // With a limit of 5, a bot with 4 flights today may start one more, and with 5 it gets the 429.
  if (!test && darovo::flights::count_today(*state.darovo, bot_id, clock::unix_ms()) >= plan->limits.flights_per_day) {
    return api::error_owned(
        429, "flights_per_day",
        "This bot reached its limit of " + std::to_string(plan->limits.flights_per_day) + " flights today.");
  }
  records::FlightTrigger trigger{.type = test ? "test" : "manual", .data = nullptr, .by = caller.app};
  auto flight =
      queue_flight(state, *plan, test ? records::FlightMode::Test : records::FlightMode::Live, std::move(trigger));
  if (!flight) return api::error_owned(500, "internal", std::move(flight).error());
  return api::json_text_reply(202, json::write_compact(darovo::flights::summarize(*flight)));
}

// Queued flights end here as Grounded. Those with a control get only the ground signal, and their
// records are not written by this function.
void stop_bot_flights(api::AppState& state, std::string_view bot_id) {
  darovo::DarovoStore& store = *state.darovo;
  // Only the sorting happens inside with_queue; the file work waits until it returns. For bot a, a
  // queue of [a1, b1, a2] yields a1 and a2 and keeps [b1], with the order of the remaining flights
  // unchanged.
  std::vector<std::string> taken = state.flights->with_queue([&](std::deque<QueuedFlight>& queue) {
    std::vector<std::string> out;
    std::deque<QueuedFlight> kept;
    for (QueuedFlight& queued : queue) {
      if (queued.bot_id == bot_id) out.push_back(std::move(queued.flight_id));
      else kept.push_back(std::move(queued));
    }
    queue = std::move(kept);
    return out;
  });
  for (const std::string& id : taken) {
    auto flight = darovo::flights::load(store, id);
    if (!flight) continue;
    flight->status = records::FlightStatus::Grounded;
    flight->ended_at = clock::unix_ms();
    (void)darovo::flights::save(store, *flight);
    publish_flight(state, *flight);
  }
  state.flights->with_controls([&](ControlMap& controls) {
    for (auto& [id, control] : controls) {
      if (control->bot_id == bot_id) control->ground.raise();
    }
  });
}

// Changes only the record in memory; saving and publishing are left to the caller. An end time
// already set is kept, and the question is cleared so that flight_view does not offer it for a
// flight that is over.
void fail_flight_owned(records::Flight& flight, std::string_view code, std::string message, std::uint64_t at_ms) {
  flight.status = records::FlightStatus::Failed;
  flight.error = records::FlightError{std::string(code), std::move(message)};
  if (!flight.ended_at) flight.ended_at = at_ms;
  flight.question = nullptr;
}

void fail_flight(records::Flight& flight, std::string_view code, std::string_view message, std::uint64_t at_ms) {
  fail_flight_owned(flight, code, std::string(message), at_ms);
}

void save_and_publish(api::AppState& state, const records::Flight& flight) {
  std::string bytes;
  save_and_publish(state, flight, bytes);
}

// The event goes out even when the save fails or is skipped because the bot is gone, so listeners
// see the flight's state either way. `scratch` is handed to the store's save, and the caller can
// pass the same buffer again for the next one.
void save_and_publish(api::AppState& state, const records::Flight& flight, std::string& scratch) {
  auto saved = save_unless_gone(state, flight, scratch);
  if (!saved) main::log("darovo: could not save flight " + flight.id + ": " + saved.error());
  publish_flight(state, flight);
}

namespace {

// Undoes a save that raced a delete of its bot: the delete takes the index
// entries under the lock and the folders after it, so what the save added
// once the bot was gone is taken out here.
void forget_flight(darovo::DarovoStore& store, const records::Flight& flight) {
  // Both entries go in one call, so the registry never shows the flight as open when it is no
  // longer indexed.
  store.with_registry([&](darovo::Registry& registry) {
    registry.flights.erase(flight.id);
    registry.open_flights.erase(flight.id);
  });
  std::filesystem::path file = darovo::flights::flight_path(store.root, flight.bot_id, flight.id);
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  std::filesystem::remove(file.parent_path(), ignored);  // only when empty
}

}  // namespace

// The first check avoids writing for a bot that is already gone, which counts as success. The
// second catches a delete that ran during the save, whose file and index entries would otherwise
// outlive the bot.
Status<std::string> save_unless_gone(api::AppState& state, const records::Flight& flight, std::string& scratch) {
  darovo::DarovoStore& store = *state.darovo;
  if (!darovo::bot_exists(store, flight.bot_id)) return Ok{};
  auto saved = darovo::flights::save(store, flight, scratch);
  if (!darovo::bot_exists(store, flight.bot_id)) forget_flight(store, flight);
  return saved;
}

void publish_flight(const api::AppState& state, const records::Flight& flight) {
  runtime::publish(state.events, "darovo.flight", flight_value(darovo::flights::summarize(flight)));
}

// The counts are read at the moment of publishing, so call this after the change is stored, as
// ground does.
void publish_bots_changed(const api::AppState& state, std::string_view bot_id) {
  runtime::publish(state.events, "darovo.bots.changed",
                   {{"counts", darovo::summary(*state.darovo)}, {"id", std::string(bot_id)}});
}

void publish_limit(const api::AppState& state, const records::FlightPlan& plan) {
  runtime::publish(state.events, "darovo.limit",
                   {{"botId", plan.id}, {"limit", "flightsPerDay"}, {"value", plan.limits.flights_per_day}});
}

// A missing value is recorded as JSON null.
nlohmann::json step_io_value(const std::vector<std::string>& secrets, const std::optional<nlohmann::json>& value) {
  nlohmann::json out = darovo::flights::clip_value(value.value_or(nullptr));
  darovo::flights::mask_secrets(out, secrets);
  return out;
}

// The ellipsis comes on top of the limit: with a limit of 200, a text of 200 characters is
// returned whole, and one of 201 becomes 200 characters plus the ellipsis, 201 in all.
std::string clip_text(std::string_view text, std::size_t max_chars) {
  if (utf8::count_chars(text) <= max_chars) return std::string(text);
  std::string out(utf8::first_chars(text, max_chars));
  out += "\u2026";
  return out;
}

}  // namespace tessivar::darovo_api
