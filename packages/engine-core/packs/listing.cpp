/*
 * Answers the listing of packs and carries out their removal, with the disk work handed to the
 * manager's blocking pool and the coroutines only awaiting it. A listing takes the GPU facts and a
 * copy of the install slot first, then builds each item's status from one read of packs.json. A
 * removal passes its checks, holds the manager's file permit and then runs the file work as one
 * pool job. That job deletes dependents before the item, drops their paused entries and only then
 * decides about the shared runtime. Events go out after the job has succeeded.
 */
#include "packs/listing.hpp"

#include "base/os_error.hpp"
#include "packs/files.hpp"
#include "packs/manager.hpp"
#include "packs/saved.hpp"
#include "paths/paths.hpp"
#include "platform/memory.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/runtime.hpp"
#include "storage/storage.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tessivar::packs {

namespace fs = std::filesystem;
using records::PackItem;
using Removed = Result<std::vector<std::string>, Failure>;

// The code is the same for each failure built here, so callers tell them apart by the kind:
// unknown id, refusal, conflict or failed disk work.
Err<Failure> not_removed(FailureKind kind, std::string message) {
  return Err(Failure{kind, "pack_failed", std::move(message)});
}

namespace {

// Looks at direct dependencies only: "video-audio-hd" names "video-audio" but not "sd-runtime",
// which it reaches through that pack.
bool names_dependency(const PackItem& item, std::string_view id) {
  return std::find(item.depends_on.begin(), item.depends_on.end(), id) != item.depends_on.end();
}

// Asks about the entry itself without following a link, so a link whose target is gone still
// counts as present. An entry that cannot be queried counts as absent.
bool path_present(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// A tool's unpacked folders go aside first: a program that still runs from
// one keeps the rename from happening, and then nothing is deleted.
Status<std::string> remove_extract_folders(const PackItem& tool) {
  // Gathers the archives of all variants, not just the one for this platform. The pointers lead
  // into `tool`, which must outlive the loop below.
  std::vector<const records::PackFile*> archives;
  for (const auto& f : tool.files) archives.push_back(&f);
  for (const auto& [name, variant] : tool.variants) {
    for (const auto& f : variant.files) archives.push_back(&f);
  }
  fs::path dir = item_dir(tool);
  for (const auto* f : archives) {
    if (!f->extract) continue;
    fs::path folder = paths::join(dir, *f->extract);
    if (!path_present(folder)) continue;
    fs::path old = paths::join(dir, *f->extract + ".old");
    std::error_code ec;
    // A leftover from an earlier removal has to go first, because a rename onto a folder with
    // content fails. The error of this call is not looked at: the rename sets `ec` anew.
    fs::remove_all(old, ec);
    fs::rename(folder, old, ec);
    if (ec) return Err("Could not remove " + *f->extract + ". Close the apps that use it and try again.");
    // The folder has already left its own name here, so remains that cannot be deleted do not fail
    // the removal.
    fs::remove_all(old, ec);
  }
  return Ok{};
}

// Nothing installed or paused needs the runtime any more.
bool runtime_unneeded(Items items, std::string_view backend, const records::Saved& saved) {
  // A paused entry counts even when it names no variant. If "image" is removed while "video" is
  // paused, the runtime stays for the resume.
  return std::none_of(items.begin(), items.end(), [&](const PackItem& item) {
    if (!names_dependency(item, kRuntimeId)) return false;
    return is_installed(items, item, backend) || saved.paused.contains(item.id);
  });
}

// The file work of a removal that passed its checks, on the blocking pool:
// a tool's folders, the dependents, the item, packs.json, the runtime.
Removed remove_files(PackManager& manager, const PackItem& item, std::string_view backend) {
  Items items = manager.items();
  if (item.kind == "tool") {
    auto aside = remove_extract_folders(item);
    if (!aside) return not_removed(FailureKind::io, std::move(aside).error());
  }
  // Collects ids in the order the files go. Removing "video-audio" gives "video-audio-hd", then
  // "video-audio", then "sd-runtime" if its folder went too.
  std::vector<std::string> removed;
  for (const auto& other : items) {
    if (!names_dependency(other, item.id)) continue;
    remove_pack_files(other);
    removed.push_back(other.id);
  }
  remove_pack_files(item);
  removed.push_back(item.id);

  // Copied out inside the edit, so the runtime check sees the record without the removed ids, even
  // when writing it back fails.
  records::Saved saved;
  (void)edit_saved(manager, [&](records::Saved& s) {
    for (const auto& id : removed) s.paused.erase(id);
    saved = s;
  });

  // This comes after the deletions and the edit, since the item just removed would otherwise still
  // count as needing the runtime.
  const PackItem* runtime = find_item(items, kRuntimeId);
  if (runtime == nullptr || !runtime_unneeded(items, backend, saved)) return removed;
  fs::path folder = item_dir(*runtime);
  // Without a folder there is nothing to delete, and the runtime's id must not be announced as
  // removed.
  if (!path_present(folder)) return removed;
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return not_removed(FailureKind::io, "Could not remove the runtime: " + os_error::text(ec.value()));
  removed.emplace_back(kRuntimeId);
  return removed;
}

}  // namespace

boost::asio::awaitable<records::api::PackList> list_packs(PackManager& manager) {
  GpuInfo gpu = co_await gpu_info(manager);
  // Copied after the GPU await, which may take a whole probe, so the progress shown is not older
  // than that wait.
  ActiveCopy active = manager.copy_active();
  // The captured references point into this coroutine's frame, which stays suspended while the
  // pool works.
  co_return co_await runtime::on_pool(manager.blocking(), [&manager, &gpu, &active] {
    records::api::PackList list;
    list.backend = gpu.backend;
    list.vram_bytes = gpu.vram_bytes;
    list.ram_bytes = platform::physical_memory().total;
    records::Saved saved = load_saved(manager.saved_file());
    for (const auto& item : manager.items()) {
      list.packs.push_back(pack_status(manager.items(), item, gpu, list.ram_bytes, saved, active));
    }
    list.free_bytes = storage::free_bytes(paths::data_dir());
    list.legacy_app_running = old_app_running(manager.running_programs());
    return list;
  });
}

boost::asio::awaitable<Removed> remove_pack(PackManager& manager, std::string id) {
  // Points into the manager's manifest, which stays unchanged after construction, so it may be
  // used across the awaits below.
  const PackItem* item = find_item(manager.items(), id);
  if (item == nullptr) co_return not_removed(FailureKind::not_found, "Unknown pack.");
  if (item->kind == "runtime") {
    co_return not_removed(FailureKind::refused, "The runtime is removed together with the last pack.");
  }
  runtime::Permit files_held = co_await manager.hold_files();
  if (!files_held) co_return Err(runtime::cancelled_failure("pack_failed"));
  // Must follow the permit: an install start holds the same permit until it has claimed the slot,
  // so a check made before the wait could miss a start that finished meanwhile.
  if (manager.copy_active().id == id) co_return not_removed(FailureKind::conflict, "Pause the install first.");
  bool old_app =
      co_await runtime::on_pool(manager.blocking(), [&manager] { return old_app_running(manager.running_programs()); });
  if (old_app)
    co_return not_removed(FailureKind::conflict, "Close the old Tessivar app first. It uses the same pack files.");
  GpuInfo gpu = co_await gpu_info(manager);
  Removed removed =
      co_await runtime::on_pool(manager.blocking(), [&] { return remove_files(manager, *item, gpu.backend); });
  if (!removed) co_return removed;
  // The permit is still held while the events go out, so an install that waits for it starts after
  // the last of them.
  for (const auto& gone : *removed) runtime::publish(manager.bus(), "pack.removed", nlohmann::json{{"id", gone}});
  co_return removed;
}

boost::asio::awaitable<std::vector<Removed>> remove_packs(PackManager& manager, std::vector<std::string> ids) {
  std::vector<Removed> out;
  // Each call takes and releases the file permit itself, so an install may start between two ids.
  // A refused id leaves its error in its place and the loop goes on.
  for (auto& id : ids) out.push_back(co_await remove_pack(manager, std::move(id)));
  co_return out;
}

}  // namespace tessivar::packs
