#include "library_sync/state.hpp"

#include "json/file.hpp"

namespace tessivar::library_sync {

Settings read_settings(const std::filesystem::path& engine_dir) {
  return json::read_file<Settings>(engine_dir / kSettingsFile, json::FileForm::kText).value_or(Settings{});
}

BackupRecord start_record(const Settings& settings) {
  BackupRecord r;
  r.enabled = settings.enabled;
  r.state = "idle";
  r.excluded = settings.excluded;
  return r;
}

std::shared_ptr<BackupStore> load_at_start(const std::filesystem::path& engine_dir) {
  return std::make_shared<BackupStore>(start_record(read_settings(engine_dir)));
}

}  // namespace tessivar::library_sync
