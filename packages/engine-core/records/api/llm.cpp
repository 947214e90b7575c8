/*
 * Supplies one TESSIVAR_JSON_DEFINE for each type that llm.hpp names in a TESSIVAR_JSON_DECLARE,
 * eleven on both sides, so the two lists have to change together when a body is added or dropped.
 */
#include "records/api/llm.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::AccountBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::ActiveBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::AppDefaultBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::CustomBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::ExpertPatch);
TESSIVAR_JSON_DEFINE(tessivar::records::api::LlmSettingsBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::ModelsBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::SourceBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::UsePurchasedBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::PullBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::LlmSession);
