// programs: the names of the programs we start, look for or end, the names
// their installers register under, the family-app table, the mark of the
// secrets they hand each other, and the engine's port, which both programs
// must agree on. The Linux builds carry no ".exe".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tessivar::programs {

inline constexpr std::string_view kEngine = "tessivar-engine";
inline constexpr std::string_view kHub = "tessivar-hub";
// The family apps' programs (kFamilyApps below gives each its id). The
// command-line app Shellet ships as plain "tessivar"; its plus edition
// carries its name.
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

// One family app the hub installs: the id the page, the engine and the apps
// use, the short name people read, the entry its installer registers (also
// its folder under the data root's Apps) and its program file.
struct FamilyApp {
  std::string_view id;
  std::string_view name;
  std::string_view entry;
  std::string_view program;
};

// The one table of the family apps, in the order the page lists them.
inline constexpr std::array<FamilyApp, 7> kFamilyApps = {{
    {"quodex", "Quodex", "Tessivar Quodex", kQuodex},
    {"nimbrel", "Nimbrel", "Tessivar Nimbrel", kNimbrel},
    {"pallex", "Pallex", "Tessivar Pallex", kPallex},
    {"tinduro", "Tinduro", "Tessivar Tinduro", kTinduro},
    {"darovo", "Darovo", "Tessivar Darovo", kDarovo},
    {"shellet", "Shellet", "Tessivar Shellet", kShellet},
    {"shellet-plus", "Shellet+", "Tessivar Shellet Plus", kShelletPlus},
}};

// The row of an id, compared exactly; nullptr for any other.
constexpr const FamilyApp* family_app(std::string_view id) {
  for (const FamilyApp& app : kFamilyApps) {
    if (app.id == id) return &app;
  }
  return nullptr;
}

// Marks a text as an engine client secret; the hub and the log redactor
// know it too.
inline constexpr std::string_view kClientSecretPrefix = "tsv-cli-";

}  // namespace tessivar::programs
