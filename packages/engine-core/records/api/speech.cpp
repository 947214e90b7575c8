/*
 * Holds the JSON definition that matches the declaration in speech.hpp.
 */
#include "records/api/speech.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::StartBody);
