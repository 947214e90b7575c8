// platform/os_error: the operating system's error text, in the one form every
// message for the user carries: "<description> (os error <n>)".
#pragma once

#include <string>
#include <system_error>

namespace tessivar::platform {

std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

// The text for the calling thread's errno.
std::string last_os_error_text();

}  // namespace tessivar::platform
