// programs: the names of the programs we start, look for or end, and the
// names their installers register under, and the mark of the secrets they
// hand each other. The Linux builds carry no ".exe".
#pragma once

#include <string_view>

namespace tessivar::programs {

inline constexpr std::string_view kEngine = "tessivar-engine";
inline constexpr std::string_view kHub = "tessivar-hub";
inline constexpr std::string_view kDarovo = "tessivar-darovo";
// The local model runtime.
inline constexpr std::string_view kOllama = "ollama";

// Installed-app entries (see library::installed_app).
inline constexpr std::string_view kHubEntry = "Tessivar Hub";
inline constexpr std::string_view kDarovoEntry = "Tessivar Darovo";

// Marks a text as an engine client secret; the hub and the log redactor
// know it too.
inline constexpr std::string_view kClientSecretPrefix = "tsv-cli-";

}  // namespace tessivar::programs
