#include "records/catalog.hpp"

namespace tessivar::records {

nlohmann::json catalog_status_value(const CatalogStatus& status) { return json::to_value(status); }

}  // namespace tessivar::records
