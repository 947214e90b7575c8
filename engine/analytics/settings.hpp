// analytics/settings: what the build fixes about usage analytics: the
// service's project token, its ingestion address, and the platform words
// every event carries. The sender reads the same values.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::analytics {

// The project token, trimmed; empty when the build has none, and then
// nothing is ever sent. Never leaves the engine except in the sender's body.
std::string project_token();

// True when there is a token to send with.
bool available();

// The ingestion base address (https, no path) the sender appends its path to.
std::string ingestion_host();

// The platform words of the standard event properties.
inline constexpr std::string_view kOs = "linux";
std::string_view build_arch();

}  // namespace tessivar::analytics
