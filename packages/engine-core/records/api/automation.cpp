/*
 * Defines the JSON instances for the automation bodies and the listed knowledge document, one for
 * each type the header declares.
 */
#include "records/api/automation.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::AnswerBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::ImageBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::KnowledgeBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::ChatBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::ConnectBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::SecretBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::KnowledgeDoc);
