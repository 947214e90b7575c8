// records/flight: the records nested in a flight file and a bot's state
// file. Owns the status and mode words, what started a flight, one executed
// step, token pairs, a flight's error and the engine's own grounding note,
// with the values built from them for replies and the runner.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::FlightStatus);
TESSIVAR_JSON_DECLARE(tessivar::records::FlightMode);
TESSIVAR_JSON_DECLARE(tessivar::records::Tokens);
TESSIVAR_JSON_DECLARE(tessivar::records::FlightTrigger);
TESSIVAR_JSON_DECLARE(tessivar::records::StepRecord);
TESSIVAR_JSON_DECLARE(tessivar::records::FlightError);
TESSIVAR_JSON_DECLARE(tessivar::records::GroundedByZeph);
