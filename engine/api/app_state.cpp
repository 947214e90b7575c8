/*
 * Counts open event streams per app under one mutex, and announces library changes on the event
 * bus.
 */
#include "api/app_state.hpp"

#include "library/store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tessivar::api {

void ConnectedApps::open(const std::string& app) {
  std::lock_guard lock(mu_);
  ++counts_[app];
}

void ConnectedApps::close(const std::string& app) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(app);
  // A close without a matching open is ignored; decrementing an unsigned 0 would wrap to a huge
  // count.
  if (it != counts_.end() && it->second > 0) --it->second;
}

bool ConnectedApps::is_connected(std::string_view app) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(std::string(app));
  return it != counts_.end() && it->second > 0;
}

std::uint64_t ConnectedApps::open_apps() const {
  std::lock_guard lock(mu_);
  // Closed apps stay in the map at 0, so its size would overcount: counts of 2 and 0 give 1.
  return static_cast<std::uint64_t>(
      std::count_if(counts_.begin(), counts_.end(), [](const auto& e) { return e.second > 0; }));
}

bool is_app_connected(const AppState& state, std::string_view app) { return state.connected_apps.is_connected(app); }

void announce_library_change(AppState& state) {
  // Dropped first, so a listener that reloads on the event does not get the old list.
  library::invalidate_cache(*state.library);
  runtime::publish(state.events, "library.changed", nlohmann::json::object());
}

}  // namespace tessivar::api
