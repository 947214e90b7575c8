#include "main/build_state.hpp"

#include "account/account.hpp"
#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "analytics/state.hpp"
#include "catalog/catalog.hpp"
#include "catalog_api/hosted_catalog.hpp"
#include "clients/clients.hpp"
#include "gateway/state.hpp"
#include "library_sync/state.hpp"
#include "phone_link/state.hpp"
#include "runtime/lifecycle.hpp"
#include "paths/paths.hpp"

#include <utility>

namespace tessivar::main {

// Loaders read their own files here, on the start-up thread; each unusable
// feature file gives its default, silently.
std::shared_ptr<api::AppState> build_state(StateSettings settings) {
  auto account = account::load(std::move(settings.auth), settings.credentials, settings.executor);
  auto clients = std::make_shared<clients::ClientRegistry>(paths::clients_dir());
  clients->reload();
  // The guard looks clients up on the serving threads; a miss in a changed
  // folder waits for its re-read on the pool rather than reading there.
  if (settings.blocking != nullptr) clients->reread_on(*settings.blocking);
  auto lifecycle = std::make_shared<runtime::Lifecycle>(settings.idle_limit_secs);
  auto catalog = settings.catalog_key ? catalog::load_from(*settings.catalog_key, paths::engine_dir() / "catalog.json")
                                      : catalog::load_at_start();

  auto backup = library_sync::load_at_start(paths::engine_dir());
  auto analytics = analytics::load_at_start(paths::engine_dir(), clock::unix_ms());
  auto phone = phone_link::load_at_start(paths::engine_dir());
  auto gateway = gateway::load_at_start(paths::home_root(), [bus = settings.events](std::string_view kind,
                                                                                    nlohmann::json data) {
    runtime::publish(bus, kind, std::move(data));
  });

  return std::make_shared<api::AppState>(api::AppStateInit{
      .clients = std::move(clients),
      .lifecycle = std::move(lifecycle),
      .events = std::move(settings.events),
      .started_at = settings.started_at,
      .port = settings.port,
      .credentials = std::move(settings.credentials),
      .account = std::move(account),
      .blocking = settings.blocking,
      .catalog = std::move(catalog),
      .hosted = std::make_shared<catalog_api::HostedCache>(),
      .library_sync = std::move(backup),
      .analytics = std::move(analytics),
      .phone = std::move(phone),
      .gateway = std::move(gateway.store),
  });
}

}  // namespace tessivar::main
