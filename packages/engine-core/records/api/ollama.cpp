/*
 * Holds the TESSIVAR_JSON_DEFINE matching the single declaration in ollama.hpp.
 */
#include "records/api/ollama.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::InstallBody);
