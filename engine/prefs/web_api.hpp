// web_api: the web routes of the engine. The user's web-access choice (off,
// ask or on), kept only in web.json in the engine folder, which the engine
// stores and hands out but never consults itself; and the page fetch, which
// reads one public web page as text for an app.
#pragma once

#include "api/fwd.hpp"
#include "records/api/prefs.hpp"

namespace tessivar::web_api {

using records::api::WebSettings;

// The stored choice; "ask" when the file is missing, does not read or holds
// another value.
WebSettings load_settings();

// GET and PUT /engine/v1/web/settings, POST /engine/v1/web/fetch.
void register_routes(api::Router& router);
// The settings routes alone (web_settings.cpp).
void register_settings_routes(api::Router& router);

}  // namespace tessivar::web_api
