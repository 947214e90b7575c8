/*
 * Keeps one certificate authority per process in a temp folder named after the process id. The
 * first call to either public function builds the folder, after clearing those of processes that
 * have ended, and later calls reuse it. Server certificates go into numbered subfolders, so they
 * vanish with it.
 */
#include "doubles/test_ca.hpp"

#include <signal.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace tessivar::doubles {
namespace {

constexpr std::string_view kCaPrefix = "tessivar-test-ca-";

// The folders of processes that are gone: the destructor below never runs
// in a process ended by a signal or by _exit, so each new folder clears
// those its predecessors left.
void remove_orphaned_folders(const std::filesystem::path& temp) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kCaPrefix)) continue;
    const std::string rest = name.substr(kCaPrefix.size());
    // strtol stops at the dash: "4711-99" gives 4711. A name without a number gives 0 and is
    // skipped below, as kill() would take 0 or less for a process group.
    const pid_t pid = static_cast<pid_t>(std::strtol(rest.c_str(), nullptr, 10));
    // Signal 0 only probes. ESRCH alone proves the process gone; EPERM means it lives under
    // another user.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code gone;
    std::filesystem::remove_all(entry.path(), gone);
  }
}

struct CaFolder {
  std::filesystem::path dir;
  std::optional<TlsIdentity> ca;
  CaFolder() {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    remove_orphaned_folders(temp);
    std::random_device rd;
    dir = temp / (std::string(kCaPrefix) + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) ca = make_test_ca(dir);
  }
  ~CaFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

CaFolder& folder() {
  // A local static is built once even when threads race here, and its destructor runs at normal
  // exit.
  static CaFolder f;
  return f;
}

}  // namespace

const TlsIdentity* shared_test_ca() {
  CaFolder& f = folder();
  return f.ca ? &*f.ca : nullptr;
}

std::optional<TlsIdentity> shared_server_cert(const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ips) {
  const TlsIdentity* ca = shared_test_ca();
  if (ca == nullptr) return std::nullopt;
  static std::atomic<int> counter{0};
  auto dir = folder().dir / ("server-" + std::to_string(counter.fetch_add(1)));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return make_server_cert(dir, *ca, dns_names, ips);
}

}  // namespace tessivar::doubles
