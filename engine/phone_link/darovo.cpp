/*
 * Serves a paired phone's Darovo requests and builds the state frame pushed to it. A request
 * passes the access check in run_method, then goes to answer, ground or ground_all, whose outcome
 * darovo_request sends as the response. The push takes another path: darovo_state first looks in
 * the settings for the account's phones, then picks recent flights from the store and shapes them
 * for the phone. No state is kept here between calls; everything is read from the shared AppState.
 */
#include "phone_link/darovo.hpp"

#include "api/app_state.hpp"
#include "darovo/flights.hpp"
#include "darovo/store.hpp"
#include "darovo_api/darovo_api.hpp"
#include "phone_link/pairing.hpp"
#include "phone_link/relay.hpp"
#include "phone_link/state.hpp"
#include "records/flight.hpp"

#include <utility>
#include <vector>

namespace tessivar::phone_link {

namespace darovo_detail {

constexpr std::string_view kAnswer = "darovo.answer";
constexpr std::string_view kGround = "darovo.ground";
constexpr std::string_view kGroundAll = "darovo.groundAll";

constexpr RpcError kInvalidRequest{"E_IO", "invalid_request"};
// The message matches kQuestionClosed on purpose of the code alone: a phone that needs to tell the
// two apart must look at the code.
constexpr RpcError kNoSuchFlight{"E_NOT_FOUND", "question_closed"};
constexpr RpcError kQuestionClosed{"E_DENIED", "question_closed"};
constexpr RpcError kBotNotFound{"E_NOT_FOUND", "bot_not_found"};
constexpr RpcError kGroundFailed{"E_IO", "ground_failed"};

// A missing key, a value that is not text and params that are not an object all give null, so
// callers need one test. The pointer leads into `params` and lasts only as long as it does.
const nlohmann::json* text_param(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return nullptr;
  return &*it;
}

nlohmann::json ok_result() { return {{"ok", true}}; }

RpcOutcome answer(api::AppState& state, const nlohmann::json& params) {
  const nlohmann::json* flight_id = text_param(params, "flightId");
  const nlohmann::json* step_id = text_param(params, "stepId");
  const nlohmann::json* given = text_param(params, "answer");
  if (flight_id == nullptr || step_id == nullptr || given == nullptr) return kInvalidRequest;
  // The ids go on as plain strings, but the answer is handed over as the JSON value itself,
  // already known to be text.
  switch (darovo_api::answer_flight(state, flight_id->get_ref<const std::string&>(),
                                    step_id->get_ref<const std::string&>(), *given, kPhoneActor)) {
    case darovo_api::AnswerOutcome::Sent: return ok_result();
    case darovo_api::AnswerOutcome::NotFound: return kNoSuchFlight;
    // A step that no longer waits and a flight that no longer runs look the same to the phone: the
    // question is closed.
    case darovo_api::AnswerOutcome::NotWaiting:
    case darovo_api::AnswerOutcome::NotRunning: break;
  }
  return kQuestionClosed;
}

RpcOutcome ground(api::AppState& state, const nlohmann::json& params) {
  const nlohmann::json* bot_id = text_param(params, "botId");
  // A missing botId gets the same reply as an unknown bot. The null test must come first, since
  // the lookup dereferences the pointer.
  if (bot_id == nullptr || !darovo::bot_exists(*state.darovo, bot_id->get_ref<const std::string&>()))
    return kBotNotFound;
  // The grounding's own text stays in the engine.
  if (!darovo_api::ground(state, bot_id->get_ref<const std::string&>(), kPhoneActor)) return kGroundFailed;
  return ok_result();
}

RpcOutcome ground_all(api::AppState& state) {
  // The json type is spelled out because the function returns an RpcOutcome; the double braces
  // make an object with one member.
  return nlohmann::json{{"grounded", darovo_api::ground_all(state, kPhoneActor)}};
}

RpcOutcome run_method(api::AppState& state, std::string_view method, const nlohmann::json& params) {
  // Refused phones learn nothing of the method or its members.
  if (auto refused = check_access(state, params)) return RpcError{"E_DENIED", *refused};
  if (method == kAnswer) return answer(state, params);
  if (method == kGround) return ground(state, params);
  // The fallback for every name but the first two, so callers must have tested the name with
  // is_darovo_method.
  return ground_all(state);
}

bool has_phones(api::AppState& state, const std::string& user_id) {
  return state.phone->settings.with([&](const Settings& s) {
    auto phones = s.phones.find(user_id);
    // An account entry with an empty phone list counts the same as no entry.
    return phones != s.phones.end() && !phones->second.empty();
  });
}

nlohmann::json clipped_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return darovo_api::clip_text(*text, kFlightTextChars);
}

nlohmann::json flight_entry(const records::FlightSummary& f) {
  // Absent values are written as null, so each entry has the same keys. A flight that has not
  // started shows its queue time as startedAt.
  return {{"botId", f.bot_id},
          {"botName", f.bot_name},
          {"endedAt", f.ended_at ? nlohmann::json(*f.ended_at) : nlohmann::json(nullptr)},
          // Only the message: the code is the engine's own word.
          {"error", f.error ? clipped_or_null(f.error->message) : nlohmann::json(nullptr)},
          {"flightId", f.id},
          {"startedAt", f.started_at.value_or(f.queued_at)},
          {"status", records::flight_status_value(f.status)},
          {"summary", clipped_or_null(f.summary)},
          {"trigger", f.trigger}};
}

// Live flights queued within the last 24 hours, newest first, at most 20;
// the index is not walked past the twentieth.
std::vector<records::FlightSummary> listed_flights(api::AppState& state, std::uint64_t now) {
  std::vector<records::FlightSummary> kept;
  for (records::FlightSummary& f : darovo::flights::list(*state.darovo, std::nullopt, kIndexEntries)) {
    if (kept.size() == kListedFlights) break;
    // Test flights are skipped before they count, so they use up none of the twenty places, though
    // they do use up index entries.
    if (f.mode == records::FlightMode::Test) continue;
    // A queue time after now counts as no age at all.
    const std::uint64_t age = now > f.queued_at ? now - f.queued_at : 0;
    // The limit itself is already too old: an age of 86'399'999 ms is kept, 86'400'000 is not.
    if (age >= kListedAgeMs) continue;
    kept.push_back(std::move(f));
  }
  return kept;
}

nlohmann::json darovo_state(api::AppState& state, const std::string& user_id) {
  nlohmann::json flights = nlohmann::json::array();
  nlohmann::json questions = nlohmann::json::array();
  // Read before the store is asked anything: the settings lock is never
  // held while Darovo runs.
  if (!has_phones(state, user_id)) return {{"flights", flights}, {"launched", 0}, {"questions", questions}};

  const std::vector<records::FlightSummary> kept = listed_flights(state, state.phone->now());
  // The cursor through `kept`, carried from one flight_view call to the next; the loop ends at the
  // first empty view.
  std::size_t next = 0;
  while (auto view = darovo_api::flight_view(state, kept, next)) questions.push_back(std::move(*view));
  for (const records::FlightSummary& f : kept) flights.push_back(flight_entry(f));
  // The launched count comes from the store, not from the kept list, so the age and length limits
  // above do not shape it.
  return {{"flights", std::move(flights)},
          {"launched", darovo::count_launched(*state.darovo)},
          {"questions", std::move(questions)}};
}

}  // namespace darovo_detail

bool is_darovo_method(std::string_view method) {
  using namespace darovo_detail;
  return method == kAnswer || method == kGround || method == kGroundAll;
}

void darovo_request(api::AppState& state, const std::string& id, std::string_view method, const nlohmann::json& params,
                    const FrameSender& out) {
  send_response(id, out, darovo_detail::run_method(state, method, params));
}

// The result of the send is dropped: a push that cannot be queued is simply lost, with no retry
// here.
void push_darovo_state(api::AppState& state, const std::string& user_id, const FrameSender& out) {
  (void)out.send(net::text_message({{"state", darovo_detail::darovo_state(state, user_id)}, {"type", "darovo:state"}}));
}

}  // namespace tessivar::phone_link
