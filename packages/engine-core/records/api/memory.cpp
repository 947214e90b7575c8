/*
 * Pairs the ten TESSIVAR_JSON_DECLARE lines of memory.hpp with their definitions. The three
 * preview alternatives are listed one by one, beside the PreviewRequest variant that holds one of
 * them at a time.
 */
#include "records/api/memory.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::NewItem);
TESSIVAR_JSON_DEFINE(tessivar::records::api::Patch);
TESSIVAR_JSON_DEFINE(tessivar::records::api::RecallQuery);
TESSIVAR_JSON_DEFINE(tessivar::records::api::Candidate);
TESSIVAR_JSON_DEFINE(tessivar::records::api::ImportRequest);
TESSIVAR_JSON_DEFINE(tessivar::records::api::PreviewPaste);
TESSIVAR_JSON_DEFINE(tessivar::records::api::PreviewFolder);
TESSIVAR_JSON_DEFINE(tessivar::records::api::PreviewFile);
TESSIVAR_JSON_DEFINE(tessivar::records::api::PreviewRequest);
TESSIVAR_JSON_DEFINE(tessivar::records::api::MemorySettings);
