// library_sync/records: the backup's settings file library-sync.json in the
// engine folder: the user's switch and the library items kept out of it.
#pragma once

#include "json/record.hpp"

#include <set>
#include <string>

namespace tessivar::library_sync {

struct Settings {
  bool enabled = false;
  std::set<std::string> excluded;  // library item ids, ascending byte order, each once

  friend constexpr auto json_shape(const Settings*) {
    return json::record<Settings>("Settings",
        json::field("enabled", &Settings::enabled),
        json::field("excluded", &Settings::excluded, json::has_default));
  }
};

}  // namespace tessivar::library_sync
