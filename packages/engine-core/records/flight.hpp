// records/flight: a flight file, a bot's state file and what nests in them.
// Owns the flight record with its status and mode words, what started it,
// its executed steps, token pairs and error; the bot state with the
// engine's own grounding note and the files already seen in watched
// folders; the flight index entry; and the values built from them for
// replies and the runner.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessivar::records {

enum class FlightStatus { Queued, Flying, NeedsYou, Landed, Failed, Grounded };
enum class FlightMode { Live, Test };

struct Tokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  bool operator==(const Tokens&) const = default;
};

struct FlightTrigger {
  std::string type;     // a trigger kind, "manual" or "test"
  nlohmann::json data;  // null when nothing came with the trigger
  std::optional<std::string> by;
  bool operator==(const FlightTrigger&) const = default;
};

struct StepRecord {
  std::string step_id;
  std::string status;  // the runner's own word, kept as free text
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> ended_at;
  nlohmann::json input;   // left out when null
  nlohmann::json output;  // left out when null
  std::optional<std::string> error;
  Tokens tokens;
  bool operator==(const StepRecord&) const = default;
};

struct FlightError {
  std::string code;  // snake_case
  std::string message;
  bool operator==(const FlightError&) const = default;
};

struct GroundedByZeph {
  std::string reason;
  std::uint64_t at = 0;  // Unix ms
  bool operator==(const GroundedByZeph&) const = default;
};

struct Flight {
  std::string id;  // "f", 13 digits of the queue time in ms, "-", 6 hex digits
  std::string bot_id;
  std::string bot_name;    // as it was when the flight was queued
  std::uint32_t version = 0;  // of the plan the flight flies
  FlightMode mode = FlightMode::Live;
  FlightTrigger trigger;
  FlightStatus status = FlightStatus::Queued;
  std::uint64_t queued_at = 0;  // Unix ms
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> ended_at;
  std::vector<StepRecord> steps;
  Tokens tokens;
  std::optional<FlightError> error;
  std::optional<std::string> summary;
  nlohmann::json question;  // what a waiting flight asks; null when none
  bool operator==(const Flight&) const = default;
};

// A watched folder's path, exactly as its trigger names it, to the names of
// the files already seen there.
using FolderSeen = std::map<std::string, std::set<std::string>>;

// The hub reads these files too (for `launched`), so their form binds both
// programs.
struct BotState {
  bool launched = false;
  std::optional<std::uint64_t> launched_at;
  std::optional<std::uint64_t> last_scheduled_at;
  std::uint32_t consecutive_failures = 0;
  std::optional<GroundedByZeph> grounded_by_zeph;
  std::uint64_t created_at = 0;
  FolderSeen folder_seen;
  bool operator==(const BotState&) const = default;
};

// One flight in the store's index: what listings and counts need, without
// the question, the trigger's details or the step records.
struct FlightSummary {
  std::string id;
  std::string bot_id;
  std::string bot_name;
  std::uint32_t version = 0;
  FlightMode mode = FlightMode::Live;
  std::string trigger;  // the trigger's type only
  FlightStatus status = FlightStatus::Queued;
  std::uint64_t queued_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> ended_at;
  Tokens tokens;
  std::uint64_t steps = 0;  // how many step records the flight has
  std::optional<FlightError> error;
  std::optional<std::string> summary;
  bool operator==(const FlightSummary&) const = default;
};

// Queued, flying and needs_you: the flight is not over.
bool is_open(FlightStatus status);

nlohmann::json flight_status_value(FlightStatus status);
nlohmann::json flight_mode_value(FlightMode mode);
// `by`, `data`, `type`; `data` left out when null and `by` when absent.
nlohmann::json flight_trigger_value(const FlightTrigger& trigger);

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const FlightStatus*) {
  return json::words<FlightStatus>("queued", "flying", "needs_you", "landed", "failed", "grounded");
}
constexpr auto json_shape(const FlightMode*) { return json::words<FlightMode>("live", "test"); }
constexpr auto json_shape(const Tokens*) {
  return json::record<Tokens>("Tokens", json::field("input", &Tokens::input), json::field("output", &Tokens::output));
}
constexpr auto json_shape(const FlightTrigger*) {
  constexpr unsigned o = json::has_default | json::omit_absent;
  return json::record<FlightTrigger>("FlightTrigger", json::field("type", &FlightTrigger::type),
                                     json::field("data", &FlightTrigger::data, o),
                                     json::field("by", &FlightTrigger::by, o));
}
constexpr auto json_shape(const StepRecord*) {
  using S = StepRecord;
  constexpr unsigned o = json::has_default | json::omit_absent;
  return json::record<S>("StepRecord", json::field("stepId", &S::step_id), json::field("status", &S::status),
                         json::field("startedAt", &S::started_at, o), json::field("endedAt", &S::ended_at, o),
                         json::field("input", &S::input, o), json::field("output", &S::output, o),
                         json::field("error", &S::error, o), json::field("tokens", &S::tokens, json::has_default));
}
constexpr auto json_shape(const FlightError*) {
  return json::record<FlightError>("FlightError", json::field("code", &FlightError::code),
                                   json::field("message", &FlightError::message));
}
constexpr auto json_shape(const GroundedByZeph*) {
  return json::record<GroundedByZeph>("GroundedByZeph", json::field("reason", &GroundedByZeph::reason),
                                      json::field("at", &GroundedByZeph::at));
}

constexpr auto json_shape(const Flight*) {
  using F = Flight;
  constexpr unsigned d = json::has_default;
  constexpr unsigned o = json::has_default | json::omit_absent;
  return json::record<F>(
      "Flight", json::field("id", &F::id), json::field("botId", &F::bot_id), json::field("botName", &F::bot_name),
      json::field("version", &F::version), json::field("mode", &F::mode), json::field("trigger", &F::trigger),
      json::field("status", &F::status), json::field("queuedAt", &F::queued_at),
      json::field("startedAt", &F::started_at, o), json::field("endedAt", &F::ended_at, o),
      json::field("steps", &F::steps, d), json::field("tokens", &F::tokens, d), json::field("error", &F::error, o),
      json::field("summary", &F::summary, o), json::field("question", &F::question, o));
}
constexpr auto json_shape(const BotState*) {
  using B = BotState;
  constexpr unsigned d = json::has_default;
  constexpr unsigned o = json::has_default | json::omit_absent;
  return json::record<B>(
      "BotState", json::field("launched", &B::launched, d), json::field("launchedAt", &B::launched_at, o),
      json::field("lastScheduledAt", &B::last_scheduled_at, o),
      json::field("consecutiveFailures", &B::consecutive_failures, d),
      json::field("groundedByZeph", &B::grounded_by_zeph, o), json::field("createdAt", &B::created_at, d),
      json::field("folderSeen", &B::folder_seen, d | json::omit_default));
}
constexpr auto json_shape(const FlightSummary*) {
  using S = FlightSummary;
  constexpr unsigned o = json::has_default | json::omit_absent;
  return json::record<S>("FlightSummary", json::field("id", &S::id), json::field("botId", &S::bot_id),
                         json::field("botName", &S::bot_name), json::field("version", &S::version),
                         json::field("mode", &S::mode), json::field("trigger", &S::trigger),
                         json::field("status", &S::status), json::field("queuedAt", &S::queued_at),
                         json::field("startedAt", &S::started_at, o), json::field("endedAt", &S::ended_at, o),
                         json::field("tokens", &S::tokens), json::field("steps", &S::steps),
                         json::field("error", &S::error, o), json::field("summary", &S::summary, o));
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::FlightStatus);
TESSIVAR_JSON_DECLARE(tessivar::records::FlightMode);
TESSIVAR_JSON_DECLARE(tessivar::records::Tokens);
TESSIVAR_JSON_DECLARE(tessivar::records::FlightTrigger);
TESSIVAR_JSON_DECLARE(tessivar::records::StepRecord);
TESSIVAR_JSON_DECLARE(tessivar::records::FlightError);
TESSIVAR_JSON_DECLARE(tessivar::records::GroundedByZeph);
TESSIVAR_JSON_DECLARE(tessivar::records::Flight);
TESSIVAR_JSON_DECLARE(tessivar::records::BotState);
TESSIVAR_JSON_DECLARE(tessivar::records::FlightSummary);
