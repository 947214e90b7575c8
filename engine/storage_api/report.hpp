// storage_api/report: where the engine keeps its data now, what the big
// folders take, the disks with their space and whether a move runs. Every
// folder is written as display text (invalid UTF-8 becomes U+FFFD).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace tessivar::storage {
class MoveState;
}

namespace tessivar::storage_api {

// Blocking: walks the three folders and asks for the disks.
nlohmann::json storage_report(const storage::MoveState& moves);

// {"bytes", "key", "path"} of one folder; 0 bytes when it is missing.
nlohmann::json folder_item(std::string_view key, const std::filesystem::path& folder);

}  // namespace tessivar::storage_api
