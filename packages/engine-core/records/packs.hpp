// records/packs: the records of the built-in pack manifest and of the pack
// state file. Owns the manifest, a pack item, its variants, requirements,
// licence and the older app's record of it, the downloadable file they list,
// and packs.json with its paused installs and accepted licences.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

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

// The built-in manifest: its format number (not checked) and the items in
// the order the pack listing shows them.
struct PackManifest {
  std::uint32_t format = 0;
  std::vector<PackItem> items;
  bool operator==(const PackManifest&) const = default;
};

// Pack id to the variant of the paused install; an entry without a variant
// stays distinct from no entry.
using PausedInstalls = std::map<std::string, std::optional<std::string>>;

// The engine-wide pack state of packs.json: paused installs and accepted
// licences (pack id to the licence address accepted).
struct Saved {
  PausedInstalls paused;
  std::map<std::string, std::string> accepted;
  bool operator==(const Saved&) const = default;
};

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const PackFile*) {
  using F = PackFile;
  return json::record<F>("PackFile", json::field("name", &F::name), json::field("url", &F::url),
                         json::field("bytes", &F::bytes), json::field("sha256", &F::sha256),
                         json::field("subdir", &F::subdir), json::field("extract", &F::extract),
                         json::field("strip", &F::strip));
}
constexpr auto json_shape(const PackVariant*) {
  using V = PackVariant;
  constexpr unsigned d = json::has_default;
  return json::record<V>("Variant", json::field("label", &V::label, d), json::field("minVramGb", &V::min_vram_gb, d),
                         json::field("files", &V::files, d), json::field("cudaFallback", &V::cuda_fallback, d));
}
constexpr auto json_shape(const PackRequires*) {
  using R = PackRequires;
  return json::record<R>("Requires", json::field("minVramGb", &R::min_vram_gb),
                         json::field("goodVramGb", &R::good_vram_gb), json::field("minRamGb", &R::min_ram_gb));
}
constexpr auto json_shape(const PackLicense*) {
  using L = PackLicense;
  return json::record<L>("License", json::field("name", &L::name), json::field("url", &L::url),
                         json::field("text", &L::text));
}
constexpr auto json_shape(const LegacyManifest*) {
  using L = LegacyManifest;
  return json::record<L>("LegacyManifest", json::field("format", &L::format),
                         json::field("withVariant", &L::with_variant, json::has_default));
}
constexpr auto json_shape(const PackItem*) {
  using I = PackItem;
  constexpr unsigned d = json::has_default;
  return json::record<I>("Item", json::field("id", &I::id), json::field("kind", &I::kind),
                         json::field("name", &I::name), json::field("model", &I::model),
                         json::field("summary", &I::summary), json::field("version", &I::version),
                         json::field("dir", &I::dir), json::field("dependsOn", &I::depends_on, d),
                         json::field("legacyManifest", &I::legacy_manifest, d),
                         json::field("requires", &I::requires_, d), json::field("license", &I::license, d),
                         json::field("files", &I::files, d), json::field("variants", &I::variants, d));
}

constexpr auto json_shape(const PackManifest*) {
  using M = PackManifest;
  return json::record<M>("PackManifest", json::field("format", &M::format), json::field("items", &M::items));
}
constexpr auto json_shape(const Saved*) {
  using S = Saved;
  constexpr unsigned d = json::has_default;
  return json::record<S>("Saved", json::field("paused", &S::paused, d), json::field("accepted", &S::accepted, d));
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::PackFile);
TESSIVAR_JSON_DECLARE(tessivar::records::PackVariant);
TESSIVAR_JSON_DECLARE(tessivar::records::PackRequires);
TESSIVAR_JSON_DECLARE(tessivar::records::PackLicense);
TESSIVAR_JSON_DECLARE(tessivar::records::LegacyManifest);
TESSIVAR_JSON_DECLARE(tessivar::records::PackItem);
TESSIVAR_JSON_DECLARE(tessivar::records::PackManifest);
TESSIVAR_JSON_DECLARE(tessivar::records::Saved);
