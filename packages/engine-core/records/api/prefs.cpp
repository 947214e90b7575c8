/*
 * Gives each of the five types declared in prefs.hpp its TESSIVAR_JSON_DEFINE, one per
 * TESSIVAR_JSON_DECLARE there.
 */
#include "records/api/prefs.hpp"

#include "json/record.hpp"

TESSIVAR_JSON_DEFINE(tessivar::records::api::DoneBody);
TESSIVAR_JSON_DEFINE(tessivar::records::api::SetupState);
TESSIVAR_JSON_DEFINE(tessivar::records::api::Appearance);
TESSIVAR_JSON_DEFINE(tessivar::records::api::WebSettings);
TESSIVAR_JSON_DEFINE(tessivar::records::api::NotificationPrefs);
