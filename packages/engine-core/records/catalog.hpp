// records/catalog: the records inside the model catalog. Owns a family of
// catalog models, one downloadable model, where the catalog in use came
// from, and the status value that the catalog routes reply with.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::records {

struct CatalogModel {
  std::string id;
  std::string name;
  std::string tag;  // the runtime's model name, "<model>:<variant>"
  double size_gb = 0;
  bool vision = false;
  std::uint32_t max_context = 0;
  std::string link;
  std::string description;
  bool operator==(const CatalogModel&) const = default;
};

struct CatalogFamily {
  std::string id;
  std::string name;
  std::vector<CatalogModel> models;  // catalog order
  bool operator==(const CatalogFamily&) const = default;
};

enum class CatalogSource { Embedded, Remote, Imported };

// The status fields of the catalog state, copied under its lock.
struct CatalogStatus {
  std::uint32_t version = 0;
  CatalogSource source = CatalogSource::Embedded;
  std::optional<std::string> published_at;
  std::optional<std::uint64_t> checked_at;  // Unix ms
  std::optional<std::string> error;
  bool updatable = false;
  bool operator==(const CatalogStatus&) const = default;
};

// All six keys always, absent values as null.
nlohmann::json catalog_status_value(const CatalogStatus& status);

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const CatalogModel*) {
  return json::record<CatalogModel>(
      "CatalogModel", json::field("id", &CatalogModel::id), json::field("name", &CatalogModel::name),
      json::field("tag", &CatalogModel::tag), json::field("sizeGb", &CatalogModel::size_gb),
      json::field("vision", &CatalogModel::vision), json::field("maxContext", &CatalogModel::max_context),
      json::field("link", &CatalogModel::link), json::field("description", &CatalogModel::description));
}
constexpr auto json_shape(const CatalogFamily*) {
  return json::record<CatalogFamily>("CatalogFamily", json::field("id", &CatalogFamily::id),
                                     json::field("name", &CatalogFamily::name),
                                     json::field("models", &CatalogFamily::models));
}
constexpr auto json_shape(const CatalogSource*) { return json::words<CatalogSource>("embedded", "remote", "imported"); }
// Only ever built as a value: every key present, absent values null.
constexpr auto json_shape(const CatalogStatus*) {
  return json::record<CatalogStatus>(
      "CatalogStatus", json::field("version", &CatalogStatus::version), json::field("source", &CatalogStatus::source),
      json::field("publishedAt", &CatalogStatus::published_at), json::field("checkedAt", &CatalogStatus::checked_at),
      json::field("error", &CatalogStatus::error), json::field("updatable", &CatalogStatus::updatable));
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::CatalogModel);
TESSIVAR_JSON_DECLARE(tessivar::records::CatalogFamily);
TESSIVAR_JSON_DECLARE(tessivar::records::CatalogSource);
TESSIVAR_JSON_DECLARE(tessivar::records::CatalogStatus);
