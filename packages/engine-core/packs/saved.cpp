#include "packs/saved.hpp"

#include "files/state_file.hpp"
#include "paths/paths.hpp"

namespace tessivar::packs {

std::filesystem::path saved_path() { return paths::engine_dir() / "packs.json"; }

records::Saved load_saved(files::StateFile& file) {
  auto bytes = file.load();
  if (!bytes) return {};
  auto saved = json::read<records::Saved>(*bytes);
  if (saved) return std::move(saved).value();
  file.mark_unreadable();
  return {};
}

Status<std::string> store_saved(files::StateFile& file, const records::Saved& saved) {
  return file.save(json::write_pretty(saved));
}

}  // namespace tessivar::packs
