// platform/file_manager: showing an item selected in its folder through the
// desktop's file manager (org.freedesktop.FileManager1 on the session bus).
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace tessivar::platform {

// Asks the file manager to show the item of that file:// address; the error
// says why no file manager took it (no bus, no service, a failed call).
Status<std::string> show_in_file_manager(std::string_view uri);

}  // namespace tessivar::platform
