#include "phone_link/state.hpp"

#include "crypto/uuid.hpp"
#include "json/file.hpp"

namespace tessivar::phone_link {

std::string new_link_id() { return "link-" + crypto::uuid_v4(); }

Settings read_settings(const std::filesystem::path& engine_dir) {
  Settings s = json::read_file<Settings>(engine_dir / kSettingsFile).value_or(Settings{});
  // The id reaches the file with the link's next save; until then every
  // start makes another.
  if (s.link_id.empty()) s.link_id = new_link_id();
  return s;
}

std::shared_ptr<PhoneLinkStore> load_at_start(const std::filesystem::path& engine_dir) {
  return std::make_shared<PhoneLinkStore>(read_settings(engine_dir));
}

}  // namespace tessivar::phone_link
