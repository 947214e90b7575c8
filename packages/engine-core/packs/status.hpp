// packs/status: what the manifest's items consist of on this machine and
// where they stand: the files of a platform, a backend and a variant, the
// variant that suits the GPU, the installed tests, the files an install must
// fetch (dependencies first), and the status record the pack list reports.
// All pure functions of the manifest, the disk and their arguments: no lock,
// no hashing; they block on the file system.
#pragma once

#include "records/api/packs.hpp"
#include "records/packs.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::packs {

using Items = std::span<const records::PackItem>;

// The machine's GPU facts for packs, probed once per engine run.
struct GpuInfo {
  std::string backend;  // "cuda" with NVIDIA GPUs, else "vulkan": a variant of the runtime item
  bool nvidia = false;
  std::optional<std::uint64_t> vram_bytes;  // the largest NVIDIA GPU's memory; none on "vulkan"
  bool operator==(const GpuInfo&) const = default;
};

// One file an install must have, where it goes.
struct InstallFile {
  std::filesystem::path target;
  records::PackFile file;
  bool operator==(const InstallFile&) const = default;
};

// The active install as a caller copied it under the manager's mutex.
struct ActiveCopy {
  std::optional<std::string> id;
  nlohmann::json progress;  // null before the first event
};

// A tool's files for this build: its own files, then those of the variant
// named by packs::platform_key(); nothing when it has no such variant.
std::optional<std::vector<records::PackFile>> platform_files(const records::PackItem& item);
// The files of the runtime item's variant named `backend`; empty without one.
std::vector<records::PackFile> runtime_files(Items items, std::string_view backend);
// The item's files, then the named variant's when it has it.
std::vector<records::PackFile> variant_files(const records::PackItem& item, const std::optional<std::string>& variant);

// Among the variants that need no GPU memory or whose need the NVIDIA GPU
// meets, the one with the most bytes of its own (the later name on a tie);
// the first variant when none qualifies; none without variants.
std::optional<std::string> pick_variant(const records::PackItem& item, bool nvidia, std::uint64_t vram_bytes);
// The variant an install holds: the one its pack.json names, else the first
// whose own files are complete.
std::optional<std::string> installed_variant(const records::PackItem& item);
// Every archive of the backend's runtime files has the server unpacked.
bool runtime_ready(Items items, std::string_view backend);
bool is_installed(Items items, const records::PackItem& item, std::string_view backend);
// What an install of `item` with `variant` needs, dependencies first, each
// item once.
std::vector<InstallFile> install_files(Items items, const records::PackItem& item,
                                       const std::optional<std::string>& variant, std::string_view backend);
// One of the files is installed, complete, or has part of a download.
bool has_progress(const records::PackItem& item, std::span<const records::PackFile> files);

std::vector<records::api::VariantStatus> variant_statuses(const records::PackItem& item, bool nvidia,
                                                          std::uint64_t vram_bytes);
records::api::PackStatus pack_status(Items items, const records::PackItem& item, const GpuInfo& gpu,
                                     std::uint64_t ram_bytes, const records::Saved& saved, const ActiveCopy& active);

}  // namespace tessivar::packs
