// Drops a list of URIs on a window as another program's drag would, by the
// XDND protocol: enter, a position at (x, y) in the window, the drop, the
// selection handed over as text/uri-list, and the target's finish. Kept
// apart: Xlib's macros must not reach other test files.
#pragma once

#include <string>

namespace tessivar::testing {

// True once the target has taken the drop and said it finished; `why` says
// which step did not come.
bool xdnd_drop(const std::string& display, unsigned long window, int x, int y, const std::string& uri_list,
               std::string& why);

}  // namespace tessivar::testing
