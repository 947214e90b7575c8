// installs: the family apps the hub installs and updates. Owns their fixed
// table and the lookups every app feature shares (installed where, which
// version, running or not, which folder an installer gets), the release
// check through the engine's account token, and the install run with its
// progress reports. Process-wide state: the install lock and the list of
// installs under way, each behind its own mutex, never held across a wait.
#pragma once

#include "base/programs.hpp"
#include "base/result.hpp"
#include "connect/connect.hpp"
#include "release/download.hpp"
#include "runtime/awaitable_fwd.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace tessivar::installs {

// One row of the family-app table.
struct AppEntry {
  std::string_view id;            // what the page and the engine use
  std::string_view display_name;  // its installed-app entry and Apps folder
  std::string_view program;       // the program file's name
  // Base64 of a minisign public-key file; none: the app cannot be installed.
  std::optional<std::string> release_key;
};

// Where and in which version an app is installed; an empty version marks a
// development copy.
struct InstalledApp {
  std::filesystem::path dir;
  std::string version;
  std::filesystem::path exe;
  bool operator==(const InstalledApp&) const = default;
};

using release::ReleaseInfo;

inline constexpr std::size_t kAppCount = programs::kFamilyApps.size();

// The build's release key (Base64 of a minisign public-key file); empty in
// a build without one. The hub's own updater checks with it too.
std::string release_key_text();

// The family-app table (programs::kFamilyApps) in its fixed order, the
// order the page lists the apps in, with the release key.
std::array<AppEntry, kAppCount> apps();

// Exact, case-sensitive.
std::optional<AppEntry> app_by_id(std::string_view id);

// The app as its installer registered it for the user, when its program is
// there.
std::optional<InstalledApp> uninstall_entry(std::string_view display_name, std::string_view program);

// The registered install, else a development copy in `own_dir` (the
// folder of the hub's own program when not given), as when the family apps
// are built side by side.
std::optional<InstalledApp> find_installed(const AppEntry& app);
std::optional<InstalledApp> find_installed(const AppEntry& app, const std::filesystem::path& own_dir);

// "<parent folder>/<file name>", both lower-cased; none for a path without
// a file name or a parent folder name.
std::optional<std::string> process_key(const std::filesystem::path& program);

// Whether a running process was started from a program with the same key,
// so a copy in a folder of the same name elsewhere counts too.
bool is_running(const std::filesystem::path& program);

// The folder to hand the installer: `existing` (the registered install's),
// else <data root>/Apps/<display name> when the user chose a data root,
// else none (the installer's own default). Computed only.
std::optional<std::filesystem::path> install_dir(std::string_view display_name,
                                                 const std::optional<std::filesystem::path>& existing);

// The platform the download service is asked for.
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::chrono::seconds kReleaseTimeout{20};

// The latest release of the app: asks the engine (started when needed) for
// the account's token, then the download service. None: the app has no
// release. The failure is a sentence for the user.
runtime::Task<Result<std::optional<ReleaseInfo>, std::string>> latest_release(std::string id,
                                                                              connect::ConnectTiming timing = {});

// Where the hub:install reports go; the shell implements it.
class InstallEvents {
 public:
  virtual ~InstallEvents() = default;
  // One InstallProgress payload, compact JSON with its keys in order.
  // Called on the runtime's threads after the list lock is released; it
  // must not block.
  virtual void hub_install(const std::string& payload) = 0;
};

// What an install runs with: the shell's events, the runtime's blocking
// pool, the clock of the download's report interval and the engine waits.
struct InstallContext {
  InstallEvents& events;
  boost::asio::thread_pool& pool;
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  connect::ConnectTiming timing = {};
};

// The page command: refuses an unknown app and one being installed without
// a report, else reports every step and answers the installed version.
runtime::Task<Result<std::string, std::string>> install_app(InstallContext context, std::string id);

// The steps of an accepted install, reports in between.
runtime::Task<Result<std::string, std::string>> install(InstallContext context, AppEntry app);

// The latest payload of each install under way, the one reported longest
// ago first, as a compact JSON array.
std::string installs_active();

// Runs a checked installer on the pool with spawn_installer, then removes
// it. The failure is for the user ("The installer stopped with code <n>.").
runtime::Task<Status<std::string>> run_installer(boost::asio::thread_pool& pool, std::filesystem::path installer,
                                                 std::optional<std::filesystem::path> folder);

// Runs the installer silently ("/S", then "/D=<folder>" as one raw
// argument when a folder is given) and blocks until it ends. Its exit code
// (128 plus the signal for one a signal ended), or the start's error text.
Result<int, std::string> spawn_installer(const std::filesystem::path& installer,
                                         const std::optional<std::filesystem::path>& folder);

}  // namespace tessivar::installs
