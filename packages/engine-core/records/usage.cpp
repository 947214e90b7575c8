/*
 * Places the usage row's JSON definition in one source file.
 */
#include "records/usage.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::UsageRow);
