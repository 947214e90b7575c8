/*
 * Loads the phone link's settings at start-up, puts them in the shared store and writes them back
 * as JSON through the store's own file object.
 */
#include "phone_link/state.hpp"

#include "crypto/uuid.hpp"
#include "files/state_file.hpp"
#include "json/file.hpp"
#include "runtime/notify.hpp"

#include <utility>

namespace tessivar::phone_link {

PhoneLinkStore::PhoneLinkStore(Settings s, std::unique_ptr<files::StateFile> file, Clock clock)
    : settings(std::move(s)),
      file_(std::move(file)),
      wake_(std::make_unique<runtime::Notify>()),
      clock_(std::move(clock)) {}

// Defined here, where StateFile and Notify are complete: the header only declares them, and
// unique_ptr needs the full type to delete.
PhoneLinkStore::~PhoneLinkStore() = default;

std::string new_link_id() { return "link-" + crypto::uuid_v4(); }

Settings read_settings(files::StateFile& file) {
  Settings s = json::read_state_file<Settings>(file);
  // The id reaches the file with the link's next save; until then every
  // start makes another.
  if (s.link_id.empty()) s.link_id = new_link_id();
  return s;
}

std::shared_ptr<PhoneLinkStore> load_at_start(const std::filesystem::path& engine_dir) {
  auto file = std::make_unique<files::StateFile>(engine_dir / kSettingsFile);
  // Must come before `file` is moved into the store; a mark the read leaves on it then serves the
  // first save.
  Settings s = read_settings(*file);
  return std::make_shared<PhoneLinkStore>(std::move(s), std::move(file));
}

Status<std::string> save_file(PhoneLinkStore& store, const Settings& settings) {
  return store.file().save(json::write_pretty(settings));
}

}  // namespace tessivar::phone_link
