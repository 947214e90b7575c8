/*
 * Holds the JSON definitions for the four team types declared in teams.hpp.
 */
#include "records/api/teams.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::AssignBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::TeamBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::LegacyPreset);
TESSIVAR_JSON_DEFINE(tessivar::records::api::LegacyStore);
