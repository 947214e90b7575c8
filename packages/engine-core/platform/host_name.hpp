// platform/host_name: this computer's host name as the system gives it.
#pragma once

#include <optional>
#include <string>

namespace tessivar::platform {

// The raw bytes up to the first NUL, not checked as UTF-8; none when the
// system cannot tell.
std::optional<std::string> host_name();

}  // namespace tessivar::platform
