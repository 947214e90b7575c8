/*
 * Builds the JSON for the storage page of the API from values read at the time of the call. The
 * saved root decides the folder layout, and the three folders of that layout are then walked for
 * their sizes. Disk figures come from the disk list and a lookup of the data folder.
 */
#include "storage_api/report.hpp"

#include "base/utf8.hpp"
#include "paths/paths.hpp"
#include "storage/moving.hpp"
#include "storage/storage.hpp"

#include <optional>
#include <string>

namespace tessivar::storage_api {

namespace {

nlohmann::json text_or_null(const std::optional<std::filesystem::path>& folder) {
  return folder ? nlohmann::json(utf8::path_text(*folder)) : nlohmann::json();
}

nlohmann::json drive(const storage::DiskInfo& d) {
  return {{"name", d.name},
          {"mount", utf8::path_text(d.mount)},
          {"total", d.total},
          {"free", d.free},
          {"removable", d.removable}};
}

}  // namespace

nlohmann::json folder_item(std::string_view key, const std::filesystem::path& folder) {
  return {{"key", std::string(key)}, {"path", utf8::path_text(folder)}, {"bytes", storage::folder_size(folder)}};
}

nlohmann::json storage_report(const storage::MoveState& moves) {
  // Read once and passed on to the layout, so `root` and the paths in `items` describe the same
  // location.
  std::optional<std::filesystem::path> root = paths::read_location();
  paths::Layout layout = paths::layout_for(root);
  std::filesystem::path data = paths::data_dir();
  // When no disk is found, `free` is written as null, not 0, so unknown space does not look like a
  // full disk.
  std::optional<storage::DiskInfo> disk = storage::disk_for(data);
  nlohmann::json drives = nlohmann::json::array();
  for (const auto& d : storage::disks()) drives.push_back(drive(d));
  return {
      {"root", text_or_null(root)},
      {"dataDir", utf8::path_text(data)},
      {"appsDir", text_or_null(paths::apps_dir())},
      {"defaultDataDir", utf8::path_text(paths::home_root())},
      {"free", disk ? nlohmann::json(disk->free) : nlohmann::json()},
      {"items",
       {folder_item("models", layout.models), folder_item("packs", layout.packs),
        folder_item("runtime", layout.runtime)}},
      {"drives", std::move(drives)},
      {"moving", moves.moving()},
  };
}

}  // namespace tessivar::storage_api
