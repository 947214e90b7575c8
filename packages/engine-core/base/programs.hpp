// programs: the names of the programs we start, look for or end, the names
// their installers register under, the mark of the secrets they hand each
// other, and the engine's port, which both programs must agree on. The Linux
// builds carry no ".exe".
#pragma once

#include <cstdint>
#include <string_view>

namespace tessivar::programs {

inline constexpr std::string_view kEngine = "tessivar-engine";
inline constexpr std::string_view kHub = "tessivar-hub";
// The family apps (hub/installs holds their table). The command-line app
// Shellet ships as plain "tessivar"; its plus edition carries its name.
inline constexpr std::string_view kQuodex = "tessivar-quodex";
inline constexpr std::string_view kNimbrel = "tessivar-nimbrel";
inline constexpr std::string_view kPallex = "tessivar-pallex";
inline constexpr std::string_view kTinduro = "tessivar-tinduro";
inline constexpr std::string_view kDarovo = "tessivar-darovo";
// The program that flies Darovo's flights, shipped in the Darovo app's folder.
inline constexpr std::string_view kDarovoRunner = "darovo-runner";
inline constexpr std::string_view kShellet = "tessivar";
inline constexpr std::string_view kShelletPlus = "tessivar-shellet-plus";
// The local model runtime.
inline constexpr std::string_view kOllama = "ollama";
// The image runtime's server, which earlier pack installs unpacked, and the
// older stand-alone desktop app that shares the pack files. The older app
// and Shellet share a program name; the older-app check tells them apart
// by folder.
inline constexpr std::string_view kSdServer = "sd-server";
inline constexpr std::string_view kOldApp = "tessivar";

// The engine's port unless TESSIVAR_ENGINE_PORT names another; the engine
// listens on it and the hub looks for the engine there.
inline constexpr std::uint16_t kDefaultPort = 48486;

// Installed-app entries (see library::installed_app).
inline constexpr std::string_view kHubEntry = "Tessivar Hub";
inline constexpr std::string_view kDarovoEntry = "Tessivar Darovo";
inline constexpr std::string_view kQuodexEntry = "Tessivar Quodex";
inline constexpr std::string_view kPallexEntry = "Tessivar Pallex";
inline constexpr std::string_view kNimbrelEntry = "Tessivar Nimbrel";
inline constexpr std::string_view kTinduroEntry = "Tessivar Tinduro";

// Marks a text as an engine client secret; the hub and the log redactor
// know it too.
inline constexpr std::string_view kClientSecretPrefix = "tsv-cli-";

}  // namespace tessivar::programs
