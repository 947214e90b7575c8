// version: the one engine version constant that --version, the status, ping
// and event-stream replies all report.
#pragma once

#include <string_view>

namespace tessivar {

inline constexpr std::string_view kEngineVersion = "0.1.32";

}  // namespace tessivar
