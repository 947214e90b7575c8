/*
 * Turns a CatalogStatus into its reply value through its JSON shape, and holds the JSON
 * definitions for the catalog types.
 */
#include "records/catalog.hpp"

#include "json/record.hpp"

namespace tessivar::records {

nlohmann::json catalog_status_value(const CatalogStatus& status) { return json::to_value(status); }

}  // namespace tessivar::records

TESSIVAR_JSON_DEFINE(tessivar::records::CatalogModel);
TESSIVAR_JSON_DEFINE(tessivar::records::CatalogFamily);
TESSIVAR_JSON_DEFINE(tessivar::records::CatalogSource);
TESSIVAR_JSON_DEFINE(tessivar::records::CatalogStatus);
