/*
 * Defines the JSON instance that the header declares for LeaseBody.
 */
#include "records/api/gpu.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::LeaseBody);
