/*
 * Holds the JSON definitions for the plan types declared in flight_plan.hpp, from the four trigger
 * kinds and the variant over them up to the whole FlightPlan.
 */
#include "records/flight_plan.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::TriggerSchedule);
TESSIVAR_JSON_DEFINE(tessivar::records::TriggerTelegram);
TESSIVAR_JSON_DEFINE(tessivar::records::TriggerFolder);
TESSIVAR_JSON_DEFINE(tessivar::records::TriggerBotEvent);
TESSIVAR_JSON_DEFINE(tessivar::records::Trigger);
TESSIVAR_JSON_DEFINE(tessivar::records::Step);
TESSIVAR_JSON_DEFINE(tessivar::records::Permissions);
TESSIVAR_JSON_DEFINE(tessivar::records::Limits);
TESSIVAR_JSON_DEFINE(tessivar::records::MissedFlights);
TESSIVAR_JSON_DEFINE(tessivar::records::FlightPlan);
