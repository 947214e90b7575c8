// records/api/sort_orders: the fixed orders of listed records and the rule
// by which the file-based listings choose their files: brand documents and
// creation records newest first, hosted image models cheapest first.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>
#include <vector>

namespace tessivar::records::api {

// Stable: newest `updatedAt` text first, items without one last.
void sort_by_update_time(std::vector<nlohmann::json>& items);
// Stable: cheapest `creditsPerUnit` first, unpriced items last.
void sort_by_price(std::vector<nlohmann::json>& items);

// A name whose extension is exactly "json", with something before the dot.
bool is_listed_file_name(std::string_view name);
// An id of 1 to 64 ASCII letters, digits or "-".
bool is_listed_id(const nlohmann::json& record);

enum class Listing { Brands, Creations };

// Reads the records of a folder as the listing shows them, sorted. Files
// that cannot be read, parsed or do not carry a good id are left out.
std::vector<nlohmann::json> list_folder(const std::filesystem::path& folder, Listing listing);

}  // namespace tessivar::records::api
