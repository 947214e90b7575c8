// Probe for bench/tu_cost: a record read, written and turned into a value
// in a file that does not define it.
#include "records/catalog.hpp"

#include <string>
#include <string_view>

namespace records = tessivar::records;

std::string probe_write(const records::CatalogStatus& s) { return tessivar::json::write_compact(s); }
bool probe_read(std::string_view text) { return bool(tessivar::json::read<records::CatalogStatus>(text)); }
nlohmann::json probe_value(const records::CatalogStatus& s) { return tessivar::json::to_value(s); }
