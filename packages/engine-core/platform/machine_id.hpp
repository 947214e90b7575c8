// platform/machine_id: the identifier the operating system keeps for this
// installation, the same across boots and program runs.
#pragma once

#include <optional>
#include <string>

namespace tessivar::platform {

// The trimmed content of the first of /etc/machine-id and
// /var/lib/dbus/machine-id that holds more than white space; nothing when
// neither does. Test builds read the list of files from
// TESSIVAR_TEST_MACHINE_ID_FILES (colon-separated) when it is set.
std::optional<std::string> machine_id();

}  // namespace tessivar::platform
