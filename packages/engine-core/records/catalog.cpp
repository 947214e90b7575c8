#include "records/catalog.hpp"

namespace tessivar::records {
namespace {

std::string_view source_word(CatalogSource s) {
  switch (s) {
    case CatalogSource::Embedded: return "embedded";
    case CatalogSource::Remote: return "remote";
    case CatalogSource::Imported: return "imported";
  }
  return "embedded";
}

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json catalog_status_value(const CatalogStatus& s) {
  return {{"checkedAt", or_null(s.checked_at)},
          {"error", or_null(s.error)},
          {"publishedAt", or_null(s.published_at)},
          {"source", source_word(s.source)},
          {"updatable", s.updatable},
          {"version", s.version}};
}

}  // namespace tessivar::records
