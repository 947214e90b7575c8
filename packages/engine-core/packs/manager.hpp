// packs/manager: the engine's one pack manager. Owns the built-in manifest,
// the slot of the single install that may run (its cancel flag and last
// progress) behind the manager's mutex, the GPU facts once probed, the
// pack.install events, pausing, the engine-stop pause, and every change of
// packs.json (one writer at a time, process-wide).
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"
#include "files/state_file.hpp"
#include "packs/files.hpp"
#include "packs/install.hpp"
#include "packs/status.hpp"
#include "platform/process.hpp"
#include "records/packs.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/events.hpp"
#include "runtime/latch.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class thread_pool;
}
namespace tessivar::storage {
class MoveState;
}

namespace tessivar::packs {

struct ActiveInstall {
  std::string id;
  nlohmann::json progress;  // the last pack.install payload (with "id"); null before the first
  // Set to stop the install, never cleared: each install gets a new flag.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

inline constexpr const char* kNotInstallingMessage = "This pack is not installing.";

// The install job a start spawned: `ended` is raised once the job is over,
// whichever way it ended.
struct InstallHandle {
  runtime::TaskHandle task;
  std::shared_ptr<runtime::Latch> ended;
};

class PackManager {
 public:
  // No install starts while `moves` is claimed.
  PackManager(records::PackManifest manifest, runtime::EventBus bus, boost::asio::thread_pool& blocking,
              std::shared_ptr<const storage::MoveState> moves);
  PackManager(const PackManager&) = delete;
  PackManager& operator=(const PackManager&) = delete;

  const records::PackManifest& manifest() const { return manifest_; }
  Items items() const { return manifest_.items; }
  const runtime::EventBus& bus() const { return bus_; }
  // File work of the listing and the removal runs there.
  boost::asio::thread_pool& blocking() const { return blocking_; }
  files::StateFile& saved_file() { return saved_file_; }
  const storage::MoveState& moves() const { return *moves_; }

  // Runs `f` on the install slot under the manager's mutex. Short work only:
  // no waiting, no publishing; packs.json may be edited (the stop does).
  template <class F>
  decltype(auto) with_active(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(active_);
  }
  ActiveCopy copy_active();

  // Decides whether `id` may install now, claims the slot, records the start
  // in packs.json and spawns the install job; the user's sentence when it
  // may not: code "license_required" with the licence's name, else
  // "pack_failed" with the user's sentence.
  static boost::asio::awaitable<Result<InstallHandle, Failure>> install(std::shared_ptr<PackManager> manager,
                                                                        std::string id,
                                                                        std::optional<std::string> variant,
                                                                        bool accept_license);

  // Fills the GPU cell, as the first probe does; tests pass their facts.
  void know_gpu(GpuInfo info);

  // The machine's process list for the older-app check; tests pass their own.
  std::function<std::vector<process::RunningProgram>()> running_programs = processes_for_old_app;
  // The free bytes of the disk that holds a folder; empty is the real
  // question (storage::free_bytes), tests pass their own.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // Runs between the start's checks and its claim of the slot; tests only.
  std::function<void()> before_claim;
  // The body of the jobs a start spawns; empty is packs::run_install.
  InstallBody install_body;

  // The pack files to oneself: a removal holds them for its whole length and
  // an install start for its check and claim, so no install starts on files
  // a removal is deleting. Empty when the wait was cancelled.
  boost::asio::awaitable<runtime::Permit> hold_files();

 private:
  friend boost::asio::awaitable<GpuInfo> gpu_info(PackManager& manager);

  records::PackManifest manifest_;
  runtime::EventBus bus_;
  boost::asio::thread_pool& blocking_;
  const std::shared_ptr<const storage::MoveState> moves_;
  files::StateFile saved_file_;
  std::mutex mu_;
  std::optional<ActiveInstall> active_;
  // The GPU cell: filled once, by the first caller holding the probe's
  // permit; read under mu_.
  runtime::AsyncMutex gpu_probe_;
  std::optional<GpuInfo> gpu_;
  runtime::AsyncMutex file_work_;
};

// Reads the built-in manifest (a broken one ends the process) and gives the
// manager with an empty slot and no GPU facts.
std::shared_ptr<PackManager> new_manager(runtime::EventBus bus, boost::asio::thread_pool& blocking,
                                         std::shared_ptr<const storage::MoveState> moves);

// Publishes pack.install with {"id": id} and the members of `payload` (an
// object), keeping it as the active install's progress when `id` installs.
void install_event(PackManager& manager, std::string_view id, const nlohmann::json& payload);

// Sets the active install's cancel flag when `id` is installing; otherwise
// kNotInstallingMessage.
Status<std::string> pause_install(PackManager& manager, std::string_view id);

// Engine stop: cancels the running install and records it as paused (an
// entry it already has stays); a failed write is ignored.
void pause_active_install(PackManager& manager);

// The one way packs.json changes: read, `change`, write, while no other
// writer in the process runs. `change` must not take the manager's mutex
// (the stop edits while holding it). Gives the write's failure.
Status<std::string> edit_saved(PackManager& manager, const std::function<void(records::Saved&)>& change);

// The GPU facts, probed on the first call of the engine run (concurrent
// first callers wait for that one probe).
boost::asio::awaitable<GpuInfo> gpu_info(PackManager& manager);

// The probe's reading of the NVIDIA query: "cuda" with the largest memory
// of the GPUs listed, "vulkan" with none.
GpuInfo gpu_from_memory(std::span<const std::uint64_t> totals);

}  // namespace tessivar::packs
