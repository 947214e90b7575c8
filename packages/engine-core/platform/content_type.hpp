// content_type: what the desktop makes of a file, judged as GLib judges it
// (the shared MIME database, by name and first bytes), so a file is
// treated as the file manager and xdg-open would treat it.
#pragma once

#include <string_view>

namespace tessivar::platform {

// Whether opening the file would start a program rather than show it: a
// desktop launcher, an executable, or a script a desktop hands to its
// interpreter, by the content type guessed from `name` and `first_bytes`
// (whatever its execute bits). Without GIO, by the launcher names alone.
bool desktop_would_run(std::string_view name, std::string_view first_bytes);

}  // namespace tessivar::platform
