// records/api/library_sync: the backup's settings file library-sync.json in
// the engine folder: the user's switch and the library items kept out of it.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <set>
#include <string>

namespace tessivar::records::api {

struct LibrarySyncSettings {
  bool enabled = false;
  std::set<std::string> excluded;  // library item ids, ascending byte order, each once
};
constexpr auto json_shape(const LibrarySyncSettings*) {
  using T = LibrarySyncSettings;
  return json::record<T>("Settings",
      json::field("enabled", &T::enabled),
      json::field("excluded", &T::excluded, json::has_default));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::LibrarySyncSettings);
