// records/flight: the records nested in a flight file and a bot's state
// file. Owns the status and mode words, what started a flight, one executed
// step, token pairs, a flight's error and the engine's own grounding note,
// with the values built from them for replies and the runner.
#pragma once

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
  std::string type;        // a trigger kind, "manual" or "test"
  nlohmann::json data;     // null when nothing came with the trigger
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

}  // namespace tessivar::records
