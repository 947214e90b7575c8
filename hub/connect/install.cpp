// The install of the engine program that comes with the hub into the
// builds folder, and the prune that keeps the two newest builds.
#include "connect/connect.hpp"

#include "base/os_error.hpp"
#include "base/programs.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "platform/files.hpp"
#include "runtime/latch.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>

namespace tessivar::connect {

namespace asio = boost::asio;
using Path = std::filesystem::path;

namespace {

// The build already holds this very program: a rebuilt engine of the same
// version and size differs in its time, and is installed again.
bool already_installed(const Path& source, const Path& target) {
  if (!platform::is_regular_file(target, platform::LastLink::Refuse)) return false;
  std::error_code ec;
  auto target_size = std::filesystem::file_size(target, ec);
  if (ec) return false;
  auto source_size = std::filesystem::file_size(source, ec);
  if (ec || source_size != target_size) return false;
  auto target_time = std::filesystem::last_write_time(target, ec);
  if (ec) return false;
  auto source_time = std::filesystem::last_write_time(source, ec);
  return !ec && source_time == target_time;
}

// A copy with the source's permission bits and time, so the program stays
// executable and the next install sees the same file.
std::error_code copy_with_time(const Path& source, const Path& temp) {
  std::error_code ec;
  std::filesystem::copy_file(source, temp, ec);
  if (ec) return ec;
  auto time = std::filesystem::last_write_time(source, ec);
  if (!ec) std::filesystem::last_write_time(temp, time, ec);
  return ec;
}

Status<std::string> copy_into(const Path& source, const Path& folder, const Path& target) {
  if (auto made = files::create_folders(folder); !made)
    return Err("Could not create " + utf8::path_text(folder) + ": " + made.error());
  Path temp = folder / (std::string(programs::kEngine) + ".tmp");
  std::error_code ec;
  // What an interrupted install left, so the copy writes a file of its own.
  std::filesystem::remove(temp, ec);
  if (auto copied = copy_with_time(source, temp)) {
    std::filesystem::remove(temp, ec);
    return Err("Could not copy the Engine: " + os_error::text(copied.value()));
  }
  // The program gets its final name only here, so a listing made meanwhile
  // never takes a partly copied one.
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    std::string error = os_error::last();
    std::filesystem::remove(temp, ec);
    return Err("Could not install the Engine: " + error);
  }
  return Ok{};
}

void prune_to_two() {
  std::vector<EngineBuild> builds = installed_builds();
  for (std::size_t i = 2; i < builds.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(builds[i].exe.parent_path(), ec);
  }
}

// A version text is a folder name of its own: one that holds a separator
// would put the build somewhere else.
bool is_folder_name(std::string_view text) { return text.find('/') == std::string_view::npos; }

// One start's install of the engine copy: raised once, never lowered.
struct CopyInstall {
  std::atomic<bool> expected{false};
  runtime::Latch asked;
  runtime::Latch ended;
};

// Each start gets latches of its own. A start's waiters belong to its
// runtime, and a later start in the same process (the tests make several)
// must not raise them once that runtime is gone; the old ones are kept,
// never freed, as a frame left behind may still hold them.
struct CopyInstalls {
  std::mutex mu;
  std::deque<CopyInstall> all = std::deque<CopyInstall>(1);
  std::atomic<CopyInstall*> current{&all.front()};
};

CopyInstalls& copy_installs() {
  static CopyInstalls* installs = new CopyInstalls;
  return *installs;
}

CopyInstall& copy_install() { return *copy_installs().current.load(std::memory_order_acquire); }

}  // namespace

void expect_copy_install() {
  CopyInstalls& installs = copy_installs();
  std::lock_guard hold(installs.mu);
  CopyInstall& fresh = installs.all.emplace_back();
  fresh.expected.store(true, std::memory_order_relaxed);
  installs.current.store(&fresh, std::memory_order_release);
}

void ask_copy_install() { copy_install().asked.raise(); }

asio::awaitable<void> copy_install_asked() { co_await copy_install().asked.wait(); }

void end_copy_install() { copy_install().ended.raise(); }

asio::awaitable<void> wait_for_copy_install() {
  CopyInstall& install = copy_install();
  if (!install.expected.load(std::memory_order_acquire)) co_return;
  install.asked.raise();
  co_await install.ended.wait();
}

asio::awaitable<Result<Path, std::string>> install_bundled_engine(Path source, ConnectTiming timing) {
  auto version = co_await engine_version(source, timing.version_limit);
  if (!version || !is_folder_name(*version)) co_return Err(std::string("The bundled Engine did not report a version."));
  Path folder = builds_dir() / *version;
  Path target = folder / programs::kEngine;
  if (!already_installed(source, target)) {
    auto copied = copy_into(source, folder, target);
    if (!copied) co_return Err(std::move(copied).error());
  }
  prune_to_two();
  co_return target;
}

}  // namespace tessivar::connect
