// appearance_api: the user's theme, font and font weight for the apps'
// pages, kept only in appearance.json in the engine folder. The engine cleans
// the values and hands them out; only the hub sets them, and each change is
// announced as `appearance.changed`.
#pragma once

#include "api/fwd.hpp"
#include "records/api/prefs.hpp"

namespace tessivar::appearance_api {

using records::api::Appearance;

Appearance default_appearance();
// Each value outside its accepted list becomes its default; `saved` stays.
Appearance sanitize(Appearance a);
// The stored values, cleaned and saved true; the defaults (saved false)
// when the file is missing or does not read.
Appearance load_appearance();

// GET and PUT /engine/v1/appearance.
void register_routes(api::Router& router);

}  // namespace tessivar::appearance_api
