// os_error: the one text form of an operating-system error,
// "<strerror text> (os error N)", used wherever a failure carries the OS's
// own description to a log line or a user-facing error.
#pragma once

#include <string>

namespace tessivar::os_error {

std::string text(int err);

// text(errno), read at the call.
std::string last();

}  // namespace tessivar::os_error
