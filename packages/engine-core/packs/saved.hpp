// packs/saved: packs.json in the engine folder, the engine-wide pack state
// (paused installs, accepted licences). It reads as empty whatever is wrong
// with it; it is written whole, atomically, and a file that could not be read
// is set aside as packs.json.bad before the first write replaces it. Writers
// change it through packs::edit_saved (packs/manager.hpp), one at a time.
#pragma once

#include "base/result.hpp"
#include "records/packs.hpp"

#include <filesystem>
#include <string>

namespace tessivar::files {
class StateFile;
}

namespace tessivar::packs {

std::filesystem::path saved_path();  // <engine folder>/packs.json

// Both maps empty for a missing, unreadable or malformed file; the last two
// are marked for setting aside.
records::Saved load_saved(files::StateFile& file);
// Pretty-printed with two-space indentation, "paused" first, no line end.
Status<std::string> store_saved(files::StateFile& file, const records::Saved& saved);

}  // namespace tessivar::packs
