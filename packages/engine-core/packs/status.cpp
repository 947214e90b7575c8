/*
 * Works out from the manifest and the disk which items are installed, what an install would fetch
 * and which state to show. The item's kind decides the file list: a tool uses the platform's
 * files, the runtime those of the GPU backend, and other items their shared files plus one
 * variant. pack_status fills the common fields, then hands over to tool_status or other_status,
 * which combine the installed test, the file lists and the part files. No state is kept here
 * between calls, so an answer can be out of date as soon as files change.
 */
#include "packs/status.hpp"

#include "base/saturating.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "packs/files.hpp"
#include "packs/manifest.hpp"
#include "paths/paths.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace tessivar::packs {

namespace fs = std::filesystem;
using records::PackFile;
using records::PackItem;

namespace {

constexpr double kGiB = 1073741824.0;  // 2^30

double in_gib(std::uint64_t bytes) { return static_cast<double>(bytes) / kGiB; }

// Leaves out the item's shared files, which are the same for each variant, so the sums can be
// compared between variants.
std::uint64_t own_bytes(const records::PackVariant& variant) {
  std::uint64_t sum = 0;
  for (const auto& f : variant.files) sum = saturating::add(sum, f.bytes);
  return sum;
}

// Any error, a missing file included, counts as zero bytes, so callers can add up sizes without
// testing for existence first.
std::uint64_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// The bytes still to fetch of a file: its size less its part file, not
// below 0.
std::uint64_t still_missing(const fs::path& target, const PackFile& file) {
  // With 1000 bytes expected and a part file of 300, 700 are missing; with a part file of 1200 the
  // answer is 0, where the bare unsigned subtraction would wrap to a huge number.
  std::uint64_t have = part_bytes(target);
  return have >= file.bytes ? 0 : file.bytes - have;
}

// Looks at the variant's own files only, not the shared ones; a variant that lists no files counts
// as complete.
bool variant_complete(const PackItem& item, const records::PackVariant& variant) {
  return std::all_of(variant.files.begin(), variant.files.end(),
                     [&](const PackFile& f) { return file_complete(file_path(item, f), f); });
}

// Every failure gives the same empty answer: no file, text that is not a JSON object, no string
// under "variant", or a name the manifest lacks. installed_variant then falls back to checking
// files.
std::optional<std::string> variant_in_pack_json(const PackItem& item) {
  auto text = files::read(item_dir(item) / "pack.json");
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("variant");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  auto name = it->get<std::string>();
  if (!item.variants.contains(name)) return std::nullopt;
  return name;
}

bool depends_on(const PackItem& item, std::string_view id) {
  return std::find(item.depends_on.begin(), item.depends_on.end(), id) != item.depends_on.end();
}

// Walks depth first and appends an item's files after those of its dependencies. An item is marked
// visited on entry, so a shared dependency is listed once and a cycle ends: if A needs B and C,
// and both need D, the order is D, B, C, A.
void visit_for_install(Items items, const PackItem& item, const std::optional<std::string>& variant,
                       std::string_view backend, std::set<std::string>& visited, std::vector<InstallFile>& out) {
  if (!visited.insert(item.id).second) return;
  for (const auto& dep_id : item.depends_on) {
    const PackItem* dep = find_item(items, dep_id);
    if (dep == nullptr) continue;
    // The requested variant belongs to the top item alone, so a dependency goes by the variant
    // found on disk.
    visit_for_install(items, *dep, installed_variant(*dep), backend, visited, out);
  }
  if (item.kind == "tool") {
    // Installed tool files are left out here, and a tool without files for this platform adds
    // nothing.
    for (const auto& f : platform_files(item).value_or(std::vector<PackFile>{})) {
      if (!file_installed(item, f)) out.push_back({file_path(item, f), f});
    }
    return;
  }
  if (item.kind == "runtime") {
    // The runtime is all or nothing: no files when it is ready, otherwise the backend's whole
    // list.
    if (runtime_ready(items, backend)) return;
    // Braced initialisers are evaluated left to right, so the name is read before the file is
    // moved from.
    for (auto& f : runtime_files(items, backend)) out.push_back({paths::join(item_dir(item), f.name), std::move(f)});
    return;
  }
  // Complete files are listed too, unlike for tools, so a caller that wants only the missing ones
  // must test each entry, as other_status does.
  for (auto& f : variant_files(item, variant)) {
    fs::path target = file_path(item, f);
    out.push_back({std::move(target), std::move(f)});
  }
}

// The checks run from worst to best. With a minimum of 6, a good value of 10 and 16 for RAM, 4 GiB
// of GPU memory is "unsupported", 8 is "slow", and 12 is "good" only with at least 16 GiB of RAM.
// Too little RAM alone never gives "unsupported".
std::string fit_of(const PackItem& item, const GpuInfo& gpu, std::uint64_t ram_bytes) {
  if (!item.requires_) return "good";
  if (!gpu.nvidia) return "unknown";
  double vram = in_gib(gpu.vram_bytes.value_or(0));
  double ram = in_gib(ram_bytes);
  const auto& r = *item.requires_;
  if (r.min_vram_gb > vram) return "unsupported";
  if (r.good_vram_gb > vram || r.min_ram_gb > ram) return "slow";
  return "good";
}

// State and bytes of a tool item; the rest of its status is common.
void tool_status(const PackItem& item, Items items, const records::Saved& saved, const ActiveCopy& active,
                 records::api::PackStatus& out) {
  auto files = platform_files(item);
  if (!files) {
    out.state = "unsupported";
    out.fit = "unsupported";
    return;
  }
  // The backend is left empty because the tool branch of is_installed does not read it.
  bool installed = is_installed(items, item, "");
  std::uint64_t total = 0;
  std::uint64_t missing = 0;
  for (const auto& f : *files) {
    total = saturating::add(total, f.bytes);
    if (!installed && !file_installed(item, f))
      missing = saturating::add(missing, still_missing(file_path(item, f), f));
  }
  out.total_bytes = total;
  out.missing_bytes = missing;
  // Derived from manifest sizes, not measured: 500 in total with 120 missing gives 380. The min
  // keeps the unsigned result from going below zero.
  out.disk_bytes = total - std::min(total, missing);
  out.fit = "good";
  // The order ranks the states: a running install hides "installed", and a pause hides "partial".
  if (active.id == item.id) out.state = "installing";
  else if (installed) out.state = "installed";
  else if (saved.paused.contains(item.id)) out.state = "paused";
  else if (has_progress(item, *files)) out.state = "partial";
  else out.state = "not_installed";
}

void other_status(const PackItem& item, Items items, const GpuInfo& gpu, std::uint64_t ram_bytes,
                  const records::Saved& saved, const ActiveCopy& active, records::api::PackStatus& out) {
  bool is_runtime = item.kind == "runtime";
  bool installed = is_installed(items, item, gpu.backend);
  if (!is_runtime) {
    // The variant comes from the disk first, then from a paused install that recorded one, and
    // only then from the GPU's suggestion, so an existing choice is not replaced by the
    // suggestion.
    out.variant = installed_variant(item);
    if (!out.variant) {
      auto paused = saved.paused.find(item.id);
      if (paused != saved.paused.end() && paused->second) out.variant = paused->second;
    }
    if (!out.variant) out.variant = pick_variant(item, gpu.nvidia, gpu.vram_bytes.value_or(0));
  }
  // Total and missing bytes span the dependencies as well, whereas disk_bytes below counts this
  // item's own files.
  for (const auto& entry : install_files(items, item, out.variant, gpu.backend)) {
    out.total_bytes = saturating::add(out.total_bytes, entry.file.bytes);
    if (!installed && !file_complete(entry.target, entry.file)) {
      out.missing_bytes = saturating::add(out.missing_bytes, still_missing(entry.target, entry.file));
    }
  }
  bool some_progress = false;
  // Only own files count as progress, so a half-fetched dependency does not make this item
  // "partial".
  auto own = is_runtime ? runtime_files(items, gpu.backend) : variant_files(item, out.variant);
  for (const auto& f : own) {
    fs::path target = is_runtime ? paths::join(item_dir(item), f.name) : file_path(item, f);
    std::uint64_t part = part_bytes(target);
    some_progress = some_progress || part > 0 || file_complete(target, f);
    if (!is_runtime) out.disk_bytes = saturating::add(out.disk_bytes, saturating::add(size_or_zero(target), part));
  }
  if (active.id == item.id) out.state = "installing";
  else if (installed) out.state = "installed";
  else if (saved.paused.contains(item.id)) out.state = "paused";
  else if (some_progress) out.state = "partial";
  else out.state = "not_installed";
  out.fit = fit_of(item, gpu, ram_bytes);
  if (!is_runtime) out.variants = variant_statuses(item, gpu.nvidia, gpu.vram_bytes.value_or(0));
}

}  // namespace

// An empty optional means the platform is not supported, which callers must tell apart from a list
// without files.
std::optional<std::vector<PackFile>> platform_files(const PackItem& item) {
  auto variant = item.variants.find(std::string(platform_key()));
  if (variant == item.variants.end()) return std::nullopt;
  std::vector<PackFile> out = item.files;
  out.insert(out.end(), variant->second.files.begin(), variant->second.files.end());
  return out;
}

std::vector<PackFile> runtime_files(Items items, std::string_view backend) {
  const PackItem* runtime = find_item(items, kRuntimeId);
  if (runtime == nullptr) return {};
  auto variant = runtime->variants.find(std::string(backend));
  if (variant == runtime->variants.end()) return {};
  return variant->second.files;
}

std::vector<PackFile> variant_files(const PackItem& item, const std::optional<std::string>& variant) {
  std::vector<PackFile> out = item.files;
  if (!variant) return out;
  auto found = item.variants.find(*variant);
  if (found != item.variants.end()) out.insert(out.end(), found->second.files.begin(), found->second.files.end());
  return out;
}

// Given a 4 GiB variant with no GPU need, an 8 GiB one needing 10 and a 16 GiB one needing 20, an
// NVIDIA GPU with 12 GiB gets the 8 GiB variant; without NVIDIA the 4 GiB one is chosen.
std::optional<std::string> pick_variant(const PackItem& item, bool nvidia, std::uint64_t vram_bytes) {
  if (item.variants.empty()) return std::nullopt;
  const std::string* best = nullptr;
  std::uint64_t best_bytes = 0;
  for (const auto& [name, variant] : item.variants) {
    bool candidate = !variant.min_vram_gb || (nvidia && in_gib(vram_bytes) >= *variant.min_vram_gb);
    if (!candidate) continue;
    std::uint64_t bytes = own_bytes(variant);
    if (best == nullptr || bytes >= best_bytes) {
      best = &name;
      best_bytes = bytes;
    }
  }
  return best != nullptr ? *best : item.variants.begin()->first;
}

std::optional<std::string> installed_variant(const PackItem& item) {
  if (item.variants.empty()) return std::nullopt;
  // The name in pack.json is taken without looking at the variant's files; is_installed checks
  // those afterwards, so a named variant can still be incomplete.
  if (auto named = variant_in_pack_json(item)) return named;
  for (const auto& [name, variant] : item.variants) {
    if (variant_complete(item, variant)) return name;
  }
  return std::nullopt;
}

bool runtime_ready(Items items, std::string_view backend) {
  const PackItem* runtime = find_item(items, kRuntimeId);
  if (runtime == nullptr) return false;
  for (const auto& f : runtime_files(items, backend)) {
    if (!f.extract) continue;
    // The test looks for the unpacked server, not the downloaded archive, so the archive need not
    // remain on disk.
    if (!find_sd_server(extract_dir(*runtime, f), kServerSearchDepth)) return false;
  }
  return true;
}

bool is_installed(Items items, const PackItem& item, std::string_view backend) {
  if (item.kind == "runtime") return runtime_ready(items, backend);
  if (item.kind == "tool") {
    auto files = platform_files(item);
    return files &&
           std::all_of(files->begin(), files->end(), [&](const PackFile& f) { return file_installed(item, f); });
  }
  auto variant = installed_variant(item);
  // Complete shared files are not enough for an item that has variants: one of them must be
  // identified too.
  if (!item.variants.empty() && !variant) return false;
  auto files = variant_files(item, variant);
  return std::all_of(files.begin(), files.end(),
                     [&](const PackFile& f) { return file_complete(file_path(item, f), f); });
}

std::vector<InstallFile> install_files(Items items, const PackItem& item, const std::optional<std::string>& variant,
                                       std::string_view backend) {
  std::vector<InstallFile> out;
  std::set<std::string> visited;
  visit_for_install(items, item, variant, backend, visited, out);
  return out;
}

bool has_progress(const PackItem& item, std::span<const PackFile> files) {
  return std::any_of(files.begin(), files.end(), [&](const PackFile& f) {
    fs::path target = file_path(item, f);
    // The three tests cover a file already in place, a download under way, and a finished download
    // that is not yet installed.
    return file_installed(item, f) || part_bytes(target) > 0 || file_complete(target, f);
  });
}

std::vector<records::api::VariantStatus> variant_statuses(const PackItem& item, bool nvidia, std::uint64_t vram_bytes) {
  std::vector<records::api::VariantStatus> out;
  for (const auto& [name, variant] : item.variants) {
    // The same condition as in pick_variant, whose fallback can therefore name a variant shown
    // here as not fitting.
    bool fits = !variant.min_vram_gb || (nvidia && *variant.min_vram_gb <= in_gib(vram_bytes));
    out.push_back({name, variant.label.value_or(name), own_bytes(variant), fits});
  }
  return out;
}

records::api::PackStatus pack_status(Items items, const PackItem& item, const GpuInfo& gpu, std::uint64_t ram_bytes,
                                     const records::Saved& saved, const ActiveCopy& active) {
  records::api::PackStatus out;
  out.id = item.id;
  out.kind = item.kind;
  out.name = item.name;
  out.model = item.model;
  out.summary = item.summary;
  out.depends_on = item.depends_on;
  out.license = item.license;
  for (const auto& other : items) {
    // Lists direct dependents only, and only installed ones.
    if (depends_on(other, item.id) && is_installed(items, other, gpu.backend)) out.required_by.push_back(other.id);
  }
  if (item.kind == "tool") tool_status(item, items, saved, active, out);
  else other_status(item, items, gpu, ram_bytes, saved, active, out);
  auto accepted = saved.accepted.find(item.id);
  // Acceptance is tied to the licence's address, so a manifest with a different address needs a
  // new acceptance.
  out.license_accepted = item.license && accepted != saved.accepted.end() && accepted->second == item.license->url;
  if (active.id == item.id) out.progress = active.progress;
  return out;
}

}  // namespace tessivar::packs
