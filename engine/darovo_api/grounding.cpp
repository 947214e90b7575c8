// What reaches flights from outside them: grounding one bot or all, the
// user's answer to a waiting flight, the end of the flights in the air when
// the engine stops, and the view of a waiting question for the phone.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "darovo/flights.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "darovo_api/queue.hpp"
#include "files/log.hpp"
#include "json/value.hpp"
#include "platform/process.hpp"

#include <string>
#include <utility>

namespace tessivar::darovo_api {

namespace {

// The question's value under `key`; nothing when the question is not an
// object or lacks it.
const nlohmann::json* question_key(const nlohmann::json& question, const char* key) {
  // A key that is present with JSON null gives a pointer to that null rather than nullptr, so
  // callers still have to look at the value's type.
  if (!question.is_object()) return nullptr;
  auto it = question.find(key);
  return it == question.end() ? nullptr : &*it;
}

// A missing value or one that is not text gives the fallback, which is why flight_view can show a
// missing context as null and a missing question as empty text.
nlohmann::json clipped_text_or(const nlohmann::json* value, nlohmann::json fallback) {
  if (value == nullptr || !value->is_string()) return fallback;
  return clip_text(value->get_ref<const std::string&>(), kQuestionChars);
}

// A question that names no step, or names it with something other than text, takes an answer for
// any step. Otherwise the ids must match exactly, so a late answer to an earlier step's question
// is turned away.
bool waits_for(const records::Flight& flight, std::string_view step_id) {
  if (flight.status != records::FlightStatus::NeedsYou) return false;
  const nlohmann::json* asked = question_key(flight.question, "stepId");
  if (asked == nullptr || !asked->is_string()) return true;
  return asked->get_ref<const std::string&>() == step_id;
}

}  // namespace

// The store's grounding comes first: when it fails, the error goes back before any flight is
// stopped or any event sent. `who` is used for the log alone.
Status<std::string> ground(api::AppState& state, std::string_view bot_id, std::string_view who) {
  auto grounded = darovo::ground_bot(*state.darovo, bot_id);
  if (!grounded) return grounded;
  stop_bot_flights(state, bot_id);
  main::log("darovo: " + std::string(bot_id) + " grounded by " + std::string(who));
  publish_bots_changed(state, bot_id);
  return Ok{};
}

// A bot whose grounding fails is left out of the count and does not hold up the rest, so the
// result can be smaller than the number of launched bots.
std::size_t ground_all(api::AppState& state, std::string_view who) {
  std::size_t count = 0;
  for (const std::string& id : darovo::launched_bot_ids(*state.darovo)) {
    if (ground(state, id, who)) ++count;
  }
  main::log("darovo: " + std::to_string(count) + " bots grounded by " + std::string(who));
  return count;
}

// The stored flight decides whether an answer is wanted, and the control map whether something is
// there to take it. Sent means only that the line entered the flight's answer box, not that the
// runner has read it.
AnswerOutcome answer_flight(api::AppState& state, std::string_view flight_id, std::string_view step_id,
                            const nlohmann::json& answer, std::string_view by) {
  auto flight = darovo::flights::load(*state.darovo, flight_id);
  if (!flight) return AnswerOutcome::NotFound;
  if (!waits_for(*flight, step_id)) return AnswerOutcome::NotWaiting;
  std::string line =
      json::write_compact(nlohmann::json{{"answer", answer}, {"by", by}, {"stepId", step_id}, {"type", "answer"}});
  return state.flights->with_controls([&](ControlMap& controls) {
    auto it = controls.find(flight_id);
    // A stored flight can still say NeedsYou when it has no control entry; that case and a refused
    // send both come out as NotRunning.
    if (it == controls.end()) return AnswerOutcome::NotRunning;
    return it->second->answers.send(std::move(line)) ? AnswerOutcome::Sent : AnswerOutcome::NotRunning;
  });
}

void fail_open_flights(FlightQueue& flights, api::AppState& state) {
  // Before the first kill: each runner's end must not reach its flight task
  // as the runner's own failure.
  flights.begin_stop();
  // The exchange empties the shared map in one step, and the kills and file work below then run on
  // a private copy, outside with_runners.
  RunnerMap runners = flights.with_runners([](RunnerMap& map) { return std::exchange(map, {}); });
  for (const auto& [id, pid] : runners) {
    process::kill_tree(pid);
    // The process is killed even when its record cannot be loaded; only the bookkeeping is skipped
    // then.
    auto flight = darovo::flights::load(*state.darovo, id);
    if (!flight) continue;
    fail_flight(*flight, "engine_stopped", "The Engine stopped during this flight.", clock::unix_ms());
    (void)darovo::flights::save(*state.darovo, *flight);
  }
}

// `next` is the caller's cursor and moves past each entry before it is judged, so calling again
// with the same variable goes on to the next waiting flight. With entries landed, waiting, waiting
// and `next` at 0, the first call returns entry 1 and leaves 2, the second returns entry 2 and
// leaves 3, and the third returns nothing.
std::optional<nlohmann::json> flight_view(api::AppState& state, const std::vector<records::FlightSummary>& list,
                                          std::size_t& next) {
  while (next < list.size()) {
    const records::FlightSummary& entry = list[next++];
    if (entry.status != records::FlightStatus::NeedsYou) continue;
    auto flight = darovo::flights::load(*state.darovo, entry.id);
    // The list may be older than the stored flight: a question answered since is null by now,
    // because apply_step clears it, and is passed over.
    if (!flight || flight->question.is_null()) continue;
    const nlohmann::json& question = flight->question;
    const nlohmann::json* options = question_key(question, "options");
    const nlohmann::json* step = question_key(question, "stepId");
    return nlohmann::json{{"botId", flight->bot_id},
                          {"botName", flight->bot_name},
                          {"context", clipped_text_or(question_key(question, "context"), nullptr)},
                          {"flightId", flight->id},
                          {"options", options != nullptr ? *options : nlohmann::json(nullptr)},
                          {"question", clipped_text_or(question_key(question, "question"), "")},
                          {"stepId", step != nullptr ? *step : nlohmann::json(nullptr)}};
  }
  return std::nullopt;
}

}  // namespace tessivar::darovo_api
