// The start of an install: every check in its order, the room the install
// needs, the claim of the one slot, and the record of the start.
#include "packs/install.hpp"

#include "base/saturating.hpp"
#include "packs/files.hpp"
#include "packs/manager.hpp"
#include "packs/saved.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "storage/moving.hpp"
#include "storage/storage.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace tessivar::packs {

namespace {

using records::PackItem;
using Started = Result<InstallHandle, Failure>;

// Every refusal of a start but the licence's.
Err<Failure> refuse(std::string_view message) {
  return Err(Failure{FailureKind::conflict, "pack_failed", std::string(message)});
}

// What the install needs on disk: the bytes still to fetch, a twentieth of
// them as margin, and three times every archive for its unpacking.
std::uint64_t room_needed(std::span<const InstallFile> files) {
  std::uint64_t missing = 0;
  std::uint64_t unpacking = 0;
  for (const auto& entry : files) {
    std::uint64_t have = part_bytes(entry.target);
    if (have < entry.file.bytes) missing = saturating::add(missing, entry.file.bytes - have);
    if (entry.file.extract) unpacking = saturating::add(unpacking, saturating::mul(3, entry.file.bytes));
  }
  return saturating::add(saturating::add(missing, missing / 20), unpacking);
}

struct Plan {
  std::vector<InstallFile> files;
  std::uint64_t needed = 0;
  std::optional<std::uint64_t> free;
};

// The checks that read the disk, on the blocking pool: dependencies, the
// variant, the file list and the room. The message of the first refusal.
Result<Plan, std::string> plan_install(PackManager& manager, const PackItem& item, const GpuInfo& gpu,
                                       std::optional<std::string> variant, const records::Saved& saved) {
  Items items = manager.items();
  for (const auto& dep_id : item.depends_on) {
    if (dep_id == kRuntimeId) continue;
    const PackItem* dep = find_item(items, dep_id);
    if (dep == nullptr) return Err(std::string("Unknown dependency."));
    if (!is_installed(items, *dep, gpu.backend)) return Err("Install " + dep->name + " first.");
  }
  if (item.kind == "tool") {
    variant.reset();
  } else if (variant) {
    if (!item.variants.contains(*variant)) return Err(std::string("Unknown variant."));
  } else if (auto paused = saved.paused.find(item.id); paused != saved.paused.end() && paused->second) {
    variant = paused->second;
  } else if (auto installed = installed_variant(item)) {
    variant = installed;
  } else {
    variant = pick_variant(item, gpu.nvidia, gpu.vram_bytes.value_or(0));
  }
  Plan plan;
  for (auto& entry : install_files(items, item, variant, gpu.backend)) {
    // A tool's list already holds only what is not installed.
    if (item.kind != "tool" && file_complete(entry.target, entry.file)) continue;
    plan.files.push_back(std::move(entry));
  }
  plan.needed = room_needed(plan.files);
  plan.free = manager.free_space ? manager.free_space(item_dir(item)) : storage::free_bytes(item_dir(item));
  return plan;
}

// The licence's name, with every leading "license_required: " of the name
// itself taken off, as the refusal always answered.
Err<Failure> license_refusal(std::string_view name) {
  constexpr std::string_view kPrefix = "license_required: ";
  while (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  return Err(Failure{FailureKind::conflict, "license_required", std::string(name)});
}

}  // namespace

boost::asio::awaitable<Started> PackManager::install(std::shared_ptr<PackManager> manager, std::string id,
                                                     std::optional<std::string> variant, bool accept_license) {
  const PackItem* item = find_item(manager->items(), id);
  if (item == nullptr) co_return refuse("Unknown pack.");
  GpuInfo gpu;  // a tool has no backend
  if (item->kind == "tool") {
    if (!platform_files(*item)) co_return refuse(item->name + " is not available for this computer yet.");
  } else if (item->kind == "runtime") {
    co_return refuse("The runtime installs together with a pack.");
  } else {
    gpu = co_await gpu_info(*manager);
    if (gpu.backend.empty()) co_return refuse("Image and video packs are not supported on this computer.");
  }
  // From the checks on the files to the claim, no removal deletes them.
  runtime::Permit files_held = co_await manager->hold_files();
  if (!files_held) co_return Err(runtime::cancelled_failure("pack_failed"));
  bool old_app = co_await runtime::on_pool(manager->blocking(),
                                           [&manager] { return old_app_running(manager->running_programs()); });
  if (old_app) co_return refuse("Close the old Tessivar app first. It uses the same pack files.");

  records::Saved saved =
      co_await runtime::on_pool(manager->blocking(), [&manager] { return load_saved(manager->saved_file()); });
  std::optional<std::string> accept_url;
  if (item->license) {
    auto accepted = saved.accepted.find(id);
    bool known = accepted != saved.accepted.end() && accepted->second == item->license->url;
    if (!known && !accept_license) co_return Err(license_refusal(item->license->name));
    if (!known) accept_url = item->license->url;
  }
  auto plan = co_await runtime::on_pool(manager->blocking(),
                                        [&] { return plan_install(*manager, *item, gpu, std::move(variant), saved); });
  if (!plan) co_return refuse(std::move(plan).error());
  if (manager->moves().moving()) co_return refuse(storage::kMovingMessage);
  if (plan->free && *plan->free < plan->needed) {
    co_return refuse("Not enough disk space: " + storage::gb_text(plan->needed) + " GB needed, " +
                     storage::gb_text(*plan->free) + " GB free.");
  }

  if (manager->before_claim) manager->before_claim();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> busy =
      manager->with_active([&](std::optional<ActiveInstall>& active) -> std::optional<std::string> {
        if (active) {
          const PackItem* holder = find_item(manager->items(), active->id);
          return holder != nullptr ? holder->name : std::string("Another pack");
        }
        active = ActiveInstall{.id = id, .progress = nullptr, .cancel = cancel};
        return std::nullopt;
      });
  if (busy) co_return refuse(*busy + " is installing. Wait for it or pause it first.");
  // A move that began after the check above would rename the folders this
  // install writes into; with the slot filled, no move starts from now on.
  if (manager->moves().moving()) {
    manager->with_active([](std::optional<ActiveInstall>& active) { active.reset(); });
    co_return refuse(storage::kMovingMessage);
  }

  // Written here, not on the pool: nothing may wait between the claim and
  // the spawn of the job that empties the slot again.
  (void)edit_saved(*manager, [&](records::Saved& s) {
    s.paused.erase(id);
    if (accept_url) s.accepted[id] = *accept_url;
  });
  auto ended = std::make_shared<runtime::Latch>();
  InstallJob job{.item = *item, .files = std::move(plan->files), .manager = manager, .cancel = cancel};
  auto task = runtime::spawn_abortable(
      co_await boost::asio::this_coro::executor,
      install_task(std::move(job), ended, manager->install_body ? manager->install_body : InstallBody(run_install)),
      "pack install " + id);
  co_return InstallHandle{.task = std::move(task), .ended = std::move(ended)};
}

}  // namespace tessivar::packs
