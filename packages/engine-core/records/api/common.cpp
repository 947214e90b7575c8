/*
 * Defines the JSON instances that the header declares for its three bodies.
 */
#include "records/api/common.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::EnabledBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::DecideBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::FetchBody);
