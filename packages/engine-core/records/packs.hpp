// records/packs: the records of the built-in pack manifest and the paused
// installs of the pack state file. Owns a pack item, its variants,
// requirements, licence and the older app's record of it, the downloadable
// file they list, and the map of paused installs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::records {

struct PackFile {
  std::string name;
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> subdir;
  std::optional<std::string> extract;
  std::optional<std::uint32_t> strip;
  bool operator==(const PackFile&) const = default;
};

struct PackVariant {
  std::optional<std::string> label;
  std::optional<double> min_vram_gb;
  std::vector<PackFile> files;
  std::optional<PackFile> cuda_fallback;  // CUDA runtime libraries
  bool operator==(const PackVariant&) const = default;
};

struct PackRequires {
  double min_vram_gb = 0;
  double good_vram_gb = 0;
  double min_ram_gb = 0;
  bool operator==(const PackRequires&) const = default;
};

struct PackLicense {
  std::string name;
  std::string url;
  std::string text;
  bool operator==(const PackLicense&) const = default;
};

struct LegacyManifest {
  std::uint32_t format = 0;
  bool with_variant = false;
  bool operator==(const LegacyManifest&) const = default;
};

struct PackItem {
  std::string id;
  std::string kind;  // "runtime", "pack", "addon", "tool" or anything else
  std::string name;
  std::optional<std::string> model;
  std::string summary;
  std::string version;
  std::string dir;  // relative, resolved by paths::resolve
  std::vector<std::string> depends_on;
  std::optional<LegacyManifest> legacy_manifest;
  std::optional<PackRequires> requires_;
  std::optional<PackLicense> license;
  std::vector<PackFile> files;
  std::map<std::string, PackVariant> variants;  // by name, byte order
  bool operator==(const PackItem&) const = default;
};

// Pack id to the variant of the paused install; an entry without a variant
// stays distinct from no entry.
using PausedInstalls = std::map<std::string, std::optional<std::string>>;

}  // namespace tessivar::records
