// records/api/packs: what the pack routes report: one item's status with its
// variants, and the pack list with the machine's facts, both written in
// declaration order; and the optional body of an install.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"
#include "records/packs.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::records::api {

struct VariantStatus {
  std::string id;
  std::string label;       // the variant's name when it has no label
  std::uint64_t bytes = 0;  // the variant's own files
  bool fits = false;
  bool operator==(const VariantStatus&) const = default;
};

struct PackStatus {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> model;
  std::string summary;
  std::string state;  // "unsupported", "installing", "installed", "paused", "partial" or "not_installed"
  std::optional<std::string> variant;
  std::vector<VariantStatus> variants;
  std::uint64_t total_bytes = 0;
  std::uint64_t missing_bytes = 0;
  std::uint64_t disk_bytes = 0;
  std::string fit;  // "good", "slow", "unsupported" or "unknown"
  std::vector<std::string> depends_on;
  std::vector<std::string> required_by;
  std::optional<PackLicense> license;
  bool license_accepted = false;
  nlohmann::json progress;  // null unless this item is installing and has reported
  bool operator==(const PackStatus&) const = default;
};

// The optional body of an install request.
struct InstallBody {
  std::optional<std::string> variant;
  bool accept_license = false;
};

struct PackList {
  std::string backend;  // "cuda" or "vulkan"
  std::optional<std::uint64_t> vram_bytes;
  std::uint64_t ram_bytes = 0;
  std::optional<std::uint64_t> free_bytes;
  bool legacy_app_running = false;
  std::vector<PackStatus> packs;  // manifest order
};

// The reply of the pack list: the tools only, and no backend as null.
struct PackListing {
  std::optional<std::string> backend;
  std::optional<std::uint64_t> vram_bytes;
  std::uint64_t ram_bytes = 0;
  std::optional<std::uint64_t> free_bytes;
  bool legacy_app_running = false;
  std::vector<PackStatus> packs;
};

constexpr auto json_shape(const VariantStatus*) {
  using T = VariantStatus;
  return json::record<T>("VariantStatus", json::field("id", &T::id), json::field("label", &T::label),
                         json::field("bytes", &T::bytes), json::field("fits", &T::fits));
}
constexpr auto json_shape(const PackStatus*) {
  using T = PackStatus;
  return json::record<T>(
      "PackStatus", json::field("id", &T::id), json::field("kind", &T::kind), json::field("name", &T::name),
      json::field("model", &T::model), json::field("summary", &T::summary), json::field("state", &T::state),
      json::field("variant", &T::variant), json::field("variants", &T::variants),
      json::field("totalBytes", &T::total_bytes), json::field("missingBytes", &T::missing_bytes),
      json::field("diskBytes", &T::disk_bytes), json::field("fit", &T::fit), json::field("dependsOn", &T::depends_on),
      json::field("requiredBy", &T::required_by), json::field("license", &T::license),
      json::field("licenseAccepted", &T::license_accepted), json::field("progress", &T::progress));
}
constexpr auto json_shape(const InstallBody*) {
  using T = InstallBody;
  constexpr unsigned d = json::has_default;
  return json::record<T>("InstallBody", json::field("variant", &T::variant, d),
                         json::field("acceptLicense", &T::accept_license, d));
}
constexpr auto json_shape(const PackList*) {
  using T = PackList;
  return json::record<T>("PackList", json::field("backend", &T::backend), json::field("vramBytes", &T::vram_bytes),
                         json::field("ramBytes", &T::ram_bytes), json::field("freeBytes", &T::free_bytes),
                         json::field("legacyAppRunning", &T::legacy_app_running), json::field("packs", &T::packs));
}
constexpr auto json_shape(const PackListing*) {
  using T = PackListing;
  return json::record<T>("PackListing", json::field("backend", &T::backend), json::field("vramBytes", &T::vram_bytes),
                         json::field("ramBytes", &T::ram_bytes), json::field("freeBytes", &T::free_bytes),
                         json::field("legacyAppRunning", &T::legacy_app_running), json::field("packs", &T::packs));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::VariantStatus);
TESSIVAR_JSON_DECLARE(tessivar::records::api::PackStatus);
TESSIVAR_JSON_DECLARE(tessivar::records::api::PackList);
TESSIVAR_JSON_DECLARE(tessivar::records::api::PackListing);
TESSIVAR_JSON_DECLARE(tessivar::records::api::InstallBody);
