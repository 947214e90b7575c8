/*
 * Maps the saved pack state to and from JSON text, leaving the disk work to the StateFile that the
 * caller passes in.
 */
#include "packs/saved.hpp"

#include "files/state_file.hpp"
#include "json/file.hpp"
#include "paths/paths.hpp"

namespace tessivar::packs {

std::filesystem::path saved_path() { return paths::engine_dir() / "packs.json"; }

records::Saved load_saved(files::StateFile& file) { return json::read_state_file<records::Saved>(file); }

Status<std::string> store_saved(files::StateFile& file, const records::Saved& saved) {
  return file.save(json::write_pretty(saved));
}

}  // namespace tessivar::packs
