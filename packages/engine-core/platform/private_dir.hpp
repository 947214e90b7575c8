// platform/private_dir: a folder of the user's own in a place other users
// can write to (the runtime or temporary folder), and files created there
// that nobody can have planted first. Downloaded programs lie there between
// their check and their start, so neither may be swapped in between.
#pragma once

#include "base/result.hpp"
#include "platform/fd.hpp"

#include <filesystem>

namespace tessivar::platform {

// Creates `folder` (0700, its parents as needed) or takes the one that is
// there: it must be a real folder, not a link, owned by the user. A wider
// mode is set back to 0700. The error is an errno value; a link or another
// user's folder gives EACCES.
Status<int> ensure_private_dir(const std::filesystem::path& folder);

// Removes any file of that name, then creates it afresh for writing with
// O_EXCL and O_NOFOLLOW, so a link planted there is never followed. The
// error is an errno value.
Result<Fd, int> create_fresh_file(const std::filesystem::path& path, unsigned mode);

}  // namespace tessivar::platform
