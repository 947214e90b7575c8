#include "api/app_state.hpp"

#include <utility>

namespace tessivar::api {

void ConnectedApps::open(const std::string& app) {
  std::lock_guard lock(mu_);
  ++counts_[app];
}

void ConnectedApps::close(const std::string& app) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(app);
  if (it != counts_.end() && it->second > 0) --it->second;
}

bool ConnectedApps::is_connected(std::string_view app) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(std::string(app));
  return it != counts_.end() && it->second > 0;
}

AppState::AppState(AppStateInit init)
    : runtime(std::move(init.runtime)),
      clients(std::move(init.clients)),
      lifecycle(std::move(init.lifecycle)),
      events(std::move(init.events)),
      started_at(init.started_at),
      port(init.port),
      credentials(std::move(init.credentials)),
      account(std::move(init.account)),
      blocking(init.blocking),
      models(std::move(init.models)),
      catalog(std::move(init.catalog)),
      hosted(std::move(init.hosted)),
      library_sync(std::move(init.library_sync)),
      analytics(std::move(init.analytics)),
      phone(std::move(init.phone)),
      usage(std::move(init.usage)),
      gateway(std::move(init.gateway)),
      gpu(std::move(init.gpu)),
      gpu_leases(std::move(init.gpu_leases)),
      image_runtime(std::move(init.image_runtime)) {}

bool is_app_connected(const AppState& state, std::string_view app) {
  return state.connected_apps.is_connected(app);
}

}  // namespace tessivar::api
