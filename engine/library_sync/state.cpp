/*
 * Builds the backup store at start-up from the settings file and passes the stop request to the
 * backup task.
 */
#include "library_sync/state.hpp"

#include "files/state_file.hpp"
#include "json/file.hpp"
#include "runtime/notify.hpp"

#include <utility>

namespace tessivar::library_sync {

BackupStore::BackupStore(BackupRecord record)
    : Guarded(std::move(record)), wake_(std::make_shared<runtime::Notify>()) {}

BackupStore::~BackupStore() = default;

void BackupStore::ask_task_to_stop() {
  // The flag is set before the wake-up, so the task that wakes on it already finds the request.
  stop_asked_ = true;
  wake_->notify_one();
}

Settings read_settings(files::StateFile& file) { return json::read_state_file<Settings>(file, json::FileForm::kText); }

BackupRecord start_record(const Settings& settings, std::shared_ptr<files::StateFile> file) {
  BackupRecord r;
  r.enabled = settings.enabled;
  r.excluded = settings.excluded;
  r.settings_file = std::move(file);
  return r;
}

std::shared_ptr<BackupStore> load_at_start(const std::filesystem::path& engine_dir) {
  auto file = std::make_shared<files::StateFile>(engine_dir / kSettingsFile);
  // The StateFile read here is the one the record keeps, so a mark left by a failed read still
  // reaches the first save.
  Settings settings = read_settings(*file);
  return std::make_shared<BackupStore>(start_record(settings, std::move(file)));
}

}  // namespace tessivar::library_sync
