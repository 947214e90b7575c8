/*
 * Defines the JSON instances for the library and handoff types, in the order the header declares
 * them.
 */
#include "records/api/library.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::RegisterBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::CreateBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::FinishBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::ItemBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::NowBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::Handoff);
