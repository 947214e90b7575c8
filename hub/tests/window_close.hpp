// Sends a window the close request a window manager sends (WM_DELETE_WINDOW),
// as the user's close button would; the virtual display runs no window
// manager. Kept apart: Xlib's macros must not reach other test files.
#pragma once

#include <string>

namespace tessivar::testing {

bool send_close_request(const std::string& display, unsigned long window);

}  // namespace tessivar::testing
