/*
 * Puts together the shared AppState of the engine at start-up. The events, credentials, pool and
 * executor from the settings are first given to the parts that need them, and those parts are then
 * moved into one AppStateInit. The order counts: a part is built before the ones that take
 * something from it, and a settings value is moved away only after its last other use. What needs
 * the finished state, the gateway server and the image hook, comes last.
 */
#include "main/build_state.hpp"

#include "account/account.hpp"
#include "active_model/state.hpp"
#include "analytics/state.hpp"
#include "anthropic_api/anthropic_road.hpp"
#include "api/app_state.hpp"
#include "base/version.hpp"
#include "catalog/catalog.hpp"
#include "catalog_api/hosted_catalog.hpp"
#include "clients/clients.hpp"
#include "darovo/store.hpp"
#include "darovo_api/queue.hpp"
#include "dictation/session.hpp"
#include "gateway/listener.hpp"
#include "gateway/state.hpp"
#include "gateway_link/images.hpp"
#include "gpu/gpu.hpp"
#include "gpu_api/leases.hpp"
#include "handoffs/media.hpp"
#include "handoffs/store.hpp"
#include "help_api/state.hpp"
#include "hosted_api/hosted_road.hpp"
#include "library/store.hpp"
#include "library_sync/state.hpp"
#include "llm_api/access.hpp"
#include "llm_api/llm_api.hpp"
#include "llm_api/llm_status.hpp"
#include "mcp/manager.hpp"
#include "memory_api/state.hpp"
#include "ollama/supervisor.hpp"
#include "packs/manager.hpp"
#include "pallex/image_runtime.hpp"
#include "pallex_api/hosted.hpp"
#include "pallex_api/jobs.hpp"
#include "paths/paths.hpp"
#include "phone_link/state.hpp"
#include "pull_api/pulls.hpp"
#include "road/links.hpp"
#include "road/sessions.hpp"
#include "runtime/lifecycle.hpp"
#include "storage/moving.hpp"
#include "teams/store.hpp"
#include "usage/book.hpp"
#include "v1_api/v1_api.hpp"

#include <chrono>
#include <utility>

namespace tessivar::main {

// Loaders read their own files here, on the start-up thread; each unusable
// feature file gives its default, silently.
std::shared_ptr<api::AppState> build_state(StateSettings settings) {
  // Wake-ups of event streams leave the publishing request's thread.
  if (settings.executor) runtime::fan_out_on(settings.events, settings.executor);
  // The runtime, the pack manager and the AppState all get this same object. It is moved only into
  // the last of them, so the local is empty after the state is built.
  auto data_move = std::make_shared<storage::MoveState>();
  auto runtime = std::make_shared<ollama::LocalRuntime>(*settings.blocking, data_move, settings.runtime_timing);
  auto gpu = gpu::new_queue(
      settings.events,
      gpu::GpuQueueConfig{.model_linger = std::chrono::seconds(5), .switch_patience = std::chrono::seconds(20)},
      settings.executor);
  // `auth` is used up here, but the credentials are not moved: the model state and the darovo
  // store below still need them, and the AppState takes them at the end.
  auto account = account::load(std::move(settings.auth), settings.credentials, settings.executor);
  auto clients = std::make_shared<clients::ClientRegistry>(paths::clients_dir());
  // Runs on this thread before re-reads are handed to the pool, so the registry has read its
  // folder once before the state is built.
  clients->reload();
  // The guard looks clients up on the serving threads; a miss in a changed
  // folder waits for its re-read on the pool rather than reading there.
  if (settings.blocking != nullptr) clients->reread_on(*settings.blocking);
  auto lifecycle = std::make_shared<runtime::Lifecycle>(settings.idle_limit_secs);
  auto mcp_manager = mcp::open_manager(settings.events, tessivar::kEngineVersion, settings.executor, *settings.blocking,
                                       settings.mcp_timing);
  auto pack_manager = packs::new_manager(settings.events, *settings.blocking, data_move);
  std::shared_ptr<active_model::ModelState> models =
      active_model::load_at_start(paths::engine_dir(), settings.credentials);
  // With a key in the settings, the catalog comes from catalog.json in the engine folder, read
  // with that key; otherwise the default start-up loader is used.
  auto catalog = settings.catalog_key ? catalog::load_from(*settings.catalog_key, paths::engine_dir() / "catalog.json")
                                      : catalog::load_at_start();
  // Under the home root even when location.json has moved the data folder.
  auto shared_library = library::open(paths::home_root());

  auto team_store = teams::load();
  auto media_key = handoffs::new_media_key();
  auto backup = library_sync::load_at_start(paths::engine_dir());
  // The creation jobs take their wake handle from the backup, so the backup has to be loaded first
  // and may be moved into the state only after this line.
  auto creation_jobs = std::make_shared<pallex_api::CreationJobs>(backup->wake_handle());
  auto analytics = analytics::load_at_start(paths::engine_dir());
  auto phone = phone_link::load_at_start(paths::engine_dir());
  auto usage_book = usage::load();
  auto darovo_store = darovo::open(paths::darovo_dir(), settings.credentials);
  // The callback keeps its own copy of the event bus. It can be called after this function has
  // returned, when `settings` is gone, and settings.events is moved into the state further down,
  // so capturing by reference would break it.
  auto gateway =
      gateway::load_at_start(paths::home_root(), [bus = settings.events](std::string_view kind, nlohmann::json data) {
        runtime::publish(bus, kind, std::move(data));
      });

  // Filled in before the AppState takes over the store and before start_server can run. After the
  // move below, the store is reached through state->gateway.
  gateway.store->listener = {.io = settings.executor,
                             .threads = settings.threads,
                             .bind_retry = settings.gateway_bind_retry,
                             .blocking = settings.blocking};

  // Two members share this table: `pulls` itself and the `pull_names` callback, which captures its
  // own shared pointer and so keeps the table alive. That is why it is copied into both and not
  // moved.
  auto pulls = std::make_shared<pull_api::PullTable>();

  // Designated initializers must follow the order in which AppStateInit declares its members, so a
  // new member goes at its matching place. They are also evaluated in that order, which matters
  // for values moved out of `settings`: nothing later in the list may read them again. The locals
  // moved here are used up as well; later code goes through `state`. `road_links` stores functions
  // of other modules, so code that holds the state can call them through it.
  auto state = std::make_shared<api::AppState>(api::AppStateInit{
      .data_move = std::move(data_move),
      .runtime = std::move(runtime),
      .runtime_install = std::make_shared<const ollama::InstallSettings>(
          settings.runtime_install ? std::move(*settings.runtime_install) : ollama::build_install_settings()),
      .pulls = pulls,
      .pull_names = [pulls] { return pulls->names(); },
      .clients = std::move(clients),
      .lifecycle = std::move(lifecycle),
      .events = std::move(settings.events),
      .started_at = settings.started_at,
      .port = settings.port,
      .mcp = std::move(mcp_manager),
      .memory = memory_api::load_at_start(),
      .packs = std::move(pack_manager),
      .credentials = std::move(settings.credentials),
      .account = std::move(account),
      .blocking = settings.blocking,
      .models = std::move(models),
      .catalog = std::move(catalog),
      .hosted = std::make_shared<catalog_api::HostedCache>(),
      .library = std::move(shared_library),
      .handoffs = std::make_shared<handoffs::HandoffStore>(),
      .llm_sessions = std::make_shared<road::SessionTable>(),
      .custom_access_checked_at = std::make_shared<llm_api::AccessCheck>(),
      .road_links = std::make_shared<const road::Links>(road::Links{
          .hosted_chat = hosted_api::hosted_chat,
          .anthropic_relay = anthropic_api::relay,
          .refresh_custom_access = llm_api::refresh_custom_access,
          .announce_llm_status = llm_api::announce_llm_status,
          .chat_completions = v1_api::chat_completions,
          .list_choices = llm_api::list_choices,
          .llm_status = llm_api::llm_status,
      }),
      .teams = std::move(team_store),
      .media_key = media_key,
      .library_sync = std::move(backup),
      .analytics = std::move(analytics),
      .phone = std::move(phone),
      .help = std::make_shared<help_api::HelpState>(settings.executor),
      .usage = std::move(usage_book),
      .darovo = std::move(darovo_store),
      .flights = std::make_shared<darovo_api::FlightQueue>(settings.flight_timing),
      .gateway = std::move(gateway.store),
      .creation_jobs = std::move(creation_jobs),
      .media_models = std::make_shared<pallex_api::MediaModelCache>(),
      .gpu = std::move(gpu),
      .gpu_leases = std::make_shared<gpu_api::GpuLeases>(),
      .image_runtime = std::make_shared<pallex::ImageRuntimeSlot>(),
      .dictation = std::make_shared<dictation::DictationSlot>(),
  });
  // Under the lock, as the switch starts it, so a stop cannot come between.
  if (settings.executor) {
    state->gateway->with([&](gateway::GatewayRecord& r) {
      // Only a gateway whose record is enabled starts here. Without an executor the whole step is
      // skipped, even for an enabled record.
      if (r.enabled) gateway::start_server(r, state);
    });
  }
  // The hook is made from the finished state, so it cannot be among the initial members above and
  // is set on the store afterwards.
  state->gateway->image_hook.set(gateway_link::image_hook(state));
  return state;
}

}  // namespace tessivar::main
