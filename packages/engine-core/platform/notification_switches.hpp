// notification_switches: whether the desktop lets our apps show
// notifications at all, and which of them it has turned off. Read from
// GSettings when the desktop's notification schema is installed; without it
// the answer is "on, no app turned off". Also whether there is a
// notification service on the session bus to show any.
#pragma once

#include <string>
#include <vector>

namespace tessivar::platform {

struct NotificationApp {
  std::string settings_id;   // the desktop's id for the app ("com-tessivar-hub")
  std::string display_name;  // what the user reads
};

struct NotificationSwitches {
  bool system = true;
  std::vector<std::string> apps_off;  // display names, in the order asked
};

NotificationSwitches notification_switches(const std::vector<NotificationApp>& apps);

// Whether org.freedesktop.Notifications has an owner on the session bus, or
// the bus would start one on the first call. False without a bus (or GIO).
bool notification_service_present();

}  // namespace tessivar::platform
