/*
 * Keeps the shared state of the pack code: the slot of the running install, the GPU facts and the
 * way packs.json is changed. The slot and the facts sit behind the manager's mutex, while a
 * second, process-wide mutex orders the writers of packs.json. Where both are needed, the
 * manager's mutex is taken first. Pausing only raises the cancel flag in the slot, and the install
 * job empties the slot when it ends. GPU facts are probed once under an awaitable permit and then
 * served from memory.
 */
#include "packs/manager.hpp"

#include "hardware/nvidia.hpp"
#include "packs/manifest.hpp"
#include "packs/saved.hpp"

#include <algorithm>
#include <vector>

namespace tessivar::packs {

namespace {

// packs.json has several writers (the stop, the install driver, removals,
// install starts), each a read, a change and a write of the whole record.
std::mutex& saved_writers() {
  // A function-local static is made on first use, safely across threads, and is shared by all
  // managers in the process.
  static std::mutex mu;
  return mu;
}

}  // namespace

// The pool is kept by reference and must outlive the manager. `moves` must not be null, as moves()
// dereferences it unchecked.
PackManager::PackManager(records::PackManifest manifest, runtime::EventBus bus, boost::asio::thread_pool& blocking,
                         std::shared_ptr<const storage::MoveState> moves)
    : manifest_(std::move(manifest)),
      bus_(std::move(bus)),
      blocking_(blocking),
      moves_(std::move(moves)),
      saved_file_(saved_path()) {}

// Facts stored here make gpu_info return them without a probe.
void PackManager::know_gpu(GpuInfo info) {
  std::lock_guard lock(mu_);
  gpu_ = std::move(info);
}

boost::asio::awaitable<runtime::Permit> PackManager::hold_files() { co_return co_await file_work_.acquire(); }

// Gives copies rather than references, because the job may empty the slot as soon as the mutex is
// released.
ActiveCopy PackManager::copy_active() {
  std::lock_guard lock(mu_);
  if (!active_) return {};
  return ActiveCopy{active_->id, active_->progress};
}

std::shared_ptr<PackManager> new_manager(runtime::EventBus bus, boost::asio::thread_pool& blocking,
                                         std::shared_ptr<const storage::MoveState> moves) {
  return std::make_shared<PackManager>(builtin_manifest(), std::move(bus), blocking, std::move(moves));
}

void install_event(PackManager& manager, std::string_view id, const nlohmann::json& payload) {
  // For "image" and {"stage":"done"} this becomes {"id":"image","stage":"done"}. A payload that is
  // not an object adds nothing.
  nlohmann::json data = {{"id", id}};
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) data[key] = value;
  }
  // The progress is copied before `data` is moved into the event, and publishing waits until the
  // mutex is free. A job's final event finds the slot already emptied and so is not kept as
  // progress.
  manager.with_active([&](std::optional<ActiveInstall>& active) {
    if (active && active->id == id) active->progress = data;
  });
  runtime::publish(manager.bus(), "pack.install", std::move(data));
}

Status<std::string> pause_install(PackManager& manager, std::string_view id) {
  // Success means the stop was asked for, not that the install has ended. The slot stays filled
  // until the job settles, and the job then writes the paused entry.
  bool paused = manager.with_active([&](std::optional<ActiveInstall>& active) {
    if (!active || active->id != id) return false;
    active->cancel->exchange(true);
    return true;
  });
  if (!paused) return Err(std::string(kNotInstallingMessage));
  return Ok{};
}

void pause_active_install(PackManager& manager) {
  manager.with_active([&](std::optional<ActiveInstall>& active) {
    if (!active) return;
    active->cancel->exchange(true);
    // Under the mutex, so the install cannot empty the slot and record its
    // own pause in between.
    (void)edit_saved(manager, [&](records::Saved& saved) { saved.paused.try_emplace(active->id, std::nullopt); });
  });
}

Status<std::string> edit_saved(PackManager& manager, const std::function<void(records::Saved&)>& change) {
  // Held from the read to the write, so two changes cannot overwrite each other. The mutex is not
  // recursive, so `change` must not call edit_saved. Taking the manager's mutex in it would
  // reverse the order used by the engine stop and could deadlock.
  std::lock_guard lock(saved_writers());
  records::Saved saved = load_saved(manager.saved_file());
  change(saved);
  return store_saved(manager.saved_file(), saved);
}

GpuInfo gpu_from_memory(std::span<const std::uint64_t> totals) {
  // Must come first, since the largest element of an empty list cannot be dereferenced below.
  if (totals.empty()) return GpuInfo{.backend = "vulkan", .nvidia = false, .vram_bytes = std::nullopt};
  // Takes the largest and not the sum: GPUs with 8 and 24 GiB count as 24 GiB.
  return GpuInfo{.backend = "cuda", .nvidia = true, .vram_bytes = *std::max_element(totals.begin(), totals.end())};
}

boost::asio::awaitable<GpuInfo> gpu_info(PackManager& manager) {
  // Locks for the copy alone, so the mutex is never held across an await.
  auto cached = [&]() -> std::optional<GpuInfo> {
    std::lock_guard lock(manager.mu_);
    return manager.gpu_;
  };
  if (auto known = cached()) co_return *known;
  runtime::Permit probing = co_await manager.gpu_probe_.acquire();
  // A caller cancelled while it waited goes without the facts; the next
  // caller probes.
  if (!probing) co_return gpu_from_memory({});
  // A caller that waited for the permit finds the facts of the probe before it here and does not
  // start a second one.
  if (auto known = cached()) co_return *known;
  std::vector<std::uint64_t> totals;
  for (const auto& gpu : co_await hardware::query_nvidia()) totals.push_back(gpu.total);
  GpuInfo info = gpu_from_memory(totals);
  {
    std::lock_guard lock(manager.mu_);
    // An empty query is kept as well, so "vulkan" then stands for later callers too.
    manager.gpu_ = info;
  }
  co_return info;
}

}  // namespace tessivar::packs
