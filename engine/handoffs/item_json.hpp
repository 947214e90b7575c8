// handoffs/item_json: a library item as the apps see it, with its media
// links and its standing in the library backup.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include "api/fwd.hpp"

namespace tessivar::library {
struct LibraryItem;
}

namespace tessivar::handoffs {

// A JSON object, so its keys are written in sorted order. Reads the disk
// (does the item's file exist now) and the backup store, briefly.
nlohmann::json item_value(api::AppState& state, const library::LibraryItem& item);

}  // namespace tessivar::handoffs
