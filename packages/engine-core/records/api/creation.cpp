/*
 * Pairs each JSON declaration in the creation header with its definition, including JobRequest,
 * which CreationJob also carries.
 */
#include "records/api/creation.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::AgentImageBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::SpeechBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::JobRequest);
TESSIVAR_JSON_DEFINE(tessivar::records::api::AssetBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::CreationJob);
