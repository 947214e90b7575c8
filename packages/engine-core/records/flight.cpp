/*
 * Tells open flights from finished ones, turns statuses, modes and triggers into JSON values
 * through their shapes, and holds the JSON definitions for the flight and bot state types.
 */
#include "records/flight.hpp"

#include "json/record.hpp"

namespace tessivar::records {

bool is_open(FlightStatus status) {
  // Open statuses are listed by name, so a status added to the enum counts as over until it is
  // named here.
  return status == FlightStatus::Queued || status == FlightStatus::Flying || status == FlightStatus::NeedsYou;
}

nlohmann::json flight_status_value(FlightStatus status) { return json::to_value(status); }
nlohmann::json flight_mode_value(FlightMode mode) { return json::to_value(mode); }
nlohmann::json flight_trigger_value(const FlightTrigger& trigger) { return json::to_value(trigger); }

}  // namespace tessivar::records

TESSIVAR_JSON_DEFINE(tessivar::records::FlightStatus);
TESSIVAR_JSON_DEFINE(tessivar::records::FlightMode);
TESSIVAR_JSON_DEFINE(tessivar::records::Tokens);
TESSIVAR_JSON_DEFINE(tessivar::records::FlightTrigger);
TESSIVAR_JSON_DEFINE(tessivar::records::StepRecord);
TESSIVAR_JSON_DEFINE(tessivar::records::FlightError);
TESSIVAR_JSON_DEFINE(tessivar::records::GroundedByZeph);
TESSIVAR_JSON_DEFINE(tessivar::records::Flight);
TESSIVAR_JSON_DEFINE(tessivar::records::BotState);
TESSIVAR_JSON_DEFINE(tessivar::records::FlightSummary);
