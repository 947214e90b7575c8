/*
 * Defines the JSON instance for SignInBody that its header declares.
 */
#include "records/api/account.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::SignInBody);
