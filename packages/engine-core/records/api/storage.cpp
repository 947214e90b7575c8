/*
 * Holds the JSON definition that matches the declaration in storage.hpp.
 */
#include "records/api/storage.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::MoveBody);
