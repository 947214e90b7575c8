// notify_api: the user's six notification switches, kept only in
// notifications.json in the engine folder. Every app may read them, only the
// hub changes them, and each change is announced as `notifications.changed`.
#pragma once

#include "api/fwd.hpp"
#include "records/api/prefs.hpp"

namespace tessivar::notify_api {

using records::api::NotificationPrefs;

// The stored switches, or the defaults when the file is missing or does not read.
NotificationPrefs read_prefs();

// GET and PUT /engine/v1/notifications.
void register_routes(api::Router& router);

}  // namespace tessivar::notify_api
