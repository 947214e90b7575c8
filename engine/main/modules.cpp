/*
 * Holds one static table of modules and derives three things from it: the router, the start-up
 * tasks and the stop steps. Routes are registered in table order, while tasks and stop steps are
 * collected as pointers into the table and sorted by their place enums. start_modules spawns the
 * tasks around the start line and then builds the router; stop_modules later runs the stop steps
 * one after another on the caller's thread. The small functions ahead of the table adapt each
 * module's own call to the one signature the table stores.
 */
#include "main/modules.hpp"

#include "account_api/account_api.hpp"
#include "analytics/routes.hpp"
#include "analytics/sender.hpp"
#include "api/app_state.hpp"
#include "api/http/guard.hpp"
#include "api/http/router.hpp"
#include "api/routes.hpp"
#include "brands_api/routes.hpp"
#include "catalog_api/catalog_api.hpp"
#include "creations_api/routes.hpp"
#include "darovo_api/darovo_api.hpp"
#include "darovo_telegram/bot_api.hpp"
#include "darovo_telegram/poll.hpp"
#include "dictation/routes.hpp"
#include "gateway/state.hpp"
#include "gateway_link/link.hpp"
#include "gateway_link/routes.hpp"
#include "gpu_api/gpu_api.hpp"
#include "gpu_api/leases.hpp"
#include "handoffs/routes.hpp"
#include "handoffs/store.hpp"
#include "help_api/help_api.hpp"
#include "hosted_api/usage_route.hpp"
#include "library_sync/pass.hpp"
#include "library_sync/routes.hpp"
#include "llm_api/llm_api.hpp"
#include "mcp/manager.hpp"
#include "mcp_api/mcp_api.hpp"
#include "memory_api/memory_api.hpp"
#include "ollama/supervisor.hpp"
#include "packs/manager.hpp"
#include "packs_api/packs_api.hpp"
#include "pallex/image_runtime.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/queue.hpp"
#include "pallex_api/routes.hpp"
#include "pallex_api/run.hpp"
#include "phone_link/relay.hpp"
#include "phone_link/routes.hpp"
#include "prefs/appearance_api.hpp"
#include "prefs/notify_api.hpp"
#include "prefs/setup_api.hpp"
#include "prefs/web_api.hpp"
#include "pull_api/pull_api.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime_api/runtime_api.hpp"
#include "storage_api/storage_api.hpp"
#include "teams_api/teams_api.hpp"
#include "usage/book.hpp"
#include "usage_api/usage_api.hpp"
#include "v1_api/v1_api.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::main {

namespace asio = boost::asio;

namespace {

// The start-up and stop sequences run in orders of their own, not the
// table's: each task and stop step names its place.
//
// After the stores are built: the tasks in the order they are spawned, and
// the start line among them, the one fixed order every start keeps. No task
// waits for another, so no place needs to differ from it.
enum class StartPlace {
  // The sorts compare these enumerators by value, so the order of declaration here is the order of
  // spawning; moving a line moves its task.
  gateway_link,
  handoff_expiry,
  library_backup,
  analytics_send,
  phone_link,
  creation_jobs,
  usage_flush,
  catalog_refresh,
  darovo_scheduler,
  telegram_poll,
  // No task carries this place. It is the dividing mark: tasks declared above it are spawned
  // before the start line is written, those below it after.
  start_line,
  gpu_reclaim
};
// After the engine.stopping event and before the last log line: what holds
// processes, leases and files is wound down in this order.
enum class StopPlace {
  // As with StartPlace, the declaration order is the running order, whatever row of the table a
  // step stands in.
  library_backup,
  mcp_servers,
  app_leases,
  local_runtime,
  pack_installs,
  gateway,
  image_runtime,
  usage_book,
  creation_worker,
  darovo_flights
};

// The entry takes the shared state by value, so each running task holds its own reference and the
// state can't go away under it.
struct StartTask {
  StartPlace place;
  const char* name;  // for the log line of an exception that escapes it
  asio::awaitable<void> (*entry)(std::shared_ptr<api::AppState>);
};

// A row that names no stop step gets a zeroed place, which equals library_backup, so only a null
// run tells that the row is empty.
struct StopStep {
  StopPlace place;
  void (*run)(api::AppState&) = nullptr;  // null: the module has no stop step
};

// Rows use designated initializers, so a module names just the parts it has and the rest stay null
// or empty.
struct Module {
  void (*routes)(api::Router&) = nullptr;  // null: the module has no routes
  std::vector<StartTask> tasks;
  StopStep stop;
};

// Like most of the adapters below, this is no coroutine itself: it moves the state into the
// module's own task and returns that awaitable for the caller to spawn.
asio::awaitable<void> flush_usage_task(std::shared_ptr<api::AppState> s) { return usage_api::usage_task(std::move(s)); }
asio::awaitable<void> creation_job_task(std::shared_ptr<api::AppState> s) {
  // The worker is handed the function that runs a job, rather than choosing one itself.
  return pallex_api::job_worker(std::move(s), {.run = pallex_api::job_run()});
}
asio::awaitable<void> refresh_catalog_task(std::shared_ptr<api::AppState> s) {
  return catalog_api::refresh_task(std::move(s));
}
asio::awaitable<void> library_backup_task(std::shared_ptr<api::AppState> s) {
  return library_sync::run_task(std::move(s));
}
// Its own abortable task, which the gateway's stop ends.
asio::awaitable<void> gateway_link_task(std::shared_ptr<api::AppState> s) {
  // The link is spawned on the executor this coroutine already runs on. The state is copied into
  // it, not moved, because the next line still needs it to store the handle; after that this task
  // ends while the link goes on.
  auto handle = runtime::spawn_abortable(co_await asio::this_coro::executor, gateway_link::run(s), "gateway link");
  s->gateway->set_link(std::move(handle));
}
asio::awaitable<void> phone_link_task(std::shared_ptr<api::AppState> s) { return phone_link::run_task(std::move(s)); }
asio::awaitable<void> send_analytics_task(std::shared_ptr<api::AppState> s) {
  return analytics::sender::run(std::move(s));
}
asio::awaitable<void> handoff_expiry_task(std::shared_ptr<api::AppState> s) {
  return handoffs::expiry_task(std::move(s));
}
asio::awaitable<void> darovo_scheduler_task(std::shared_ptr<api::AppState> s) {
  return darovo_api::run_scheduler(std::move(s));
}
asio::awaitable<void> telegram_poll_task(std::shared_ptr<api::AppState> s) {
  return darovo_telegram::poll_task(std::move(s));
}
asio::awaitable<void> reclaim_leases_task(std::shared_ptr<api::AppState> s) {
  return gpu_api::gpu_reclaim_task(std::move(s));
}

// The backup starts no upload while the rest winds down.
void stop_library_backup(api::AppState& s) { library_sync::stop_task(s); }
// After the pack pause: the listener and the outside apps' running chats end.
void stop_gateway(api::AppState& s) { gateway::stop(*s.gateway); }
void stop_mcp_servers(api::AppState& s) { mcp::stop_all(*s.mcp); }
// Every app's lease ends with its job, so nothing waits on them.
void end_app_leases(api::AppState& s) { s.gpu_leases->clear(); }
void stop_local_runtime(api::AppState& s) { ollama::stop_runtime(*s.runtime); }
void pause_pack_installs(api::AppState& s) { packs::pause_active_install(*s.packs); }
void stop_image_runtime(api::AppState& s) { pallex::stop_image_runtime(*s.image_runtime); }
// The result is dropped on purpose: the steps that follow run whether or not the flush succeeded.
void flush_usage_book(api::AppState& s) { (void)usage::flush(*s.usage); }
void stop_creation_worker(api::AppState& s) { s.creation_jobs->stop_worker(); }
// After the usage book's flush: every flight whose runner runs is recorded.
void fail_open_flights(api::AppState& s) { darovo_api::fail_open_flights(*s.flights, s); }

// In the order the routes are registered.
const std::vector<Module>& modules() {
  // Built once, on the first call, and const from then on. The ordering functions hand out
  // pointers into it, which stay valid because the table never changes or moves.
  static const std::vector<Module> table = {
      {.routes = api::register_routes},
      {.routes = account_api::register_routes},
      {.routes = appearance_api::register_routes},
      {.routes = notify_api::register_routes},
      {.routes = setup_api::register_routes},
      {.routes = web_api::register_routes},
      {.routes = catalog_api::register_routes,
       .tasks = {{StartPlace::catalog_refresh, "catalog refresh", refresh_catalog_task}}},
      {.routes = analytics::register_routes,
       .tasks = {{StartPlace::analytics_send, "analytics sender", send_analytics_task}}},
      {.routes = help_api::register_routes},
      {.routes = dictation::register_routes},
      {.routes = library_sync::register_routes,
       .tasks = {{StartPlace::library_backup, "library backup", library_backup_task}},
       .stop = {StopPlace::library_backup, stop_library_backup}},
      {.routes = phone_link::register_routes, .tasks = {{StartPlace::phone_link, "phone link", phone_link_task}}},
      {.routes = handoffs::register_routes,
       .tasks = {{StartPlace::handoff_expiry, "handoff expiry", handoff_expiry_task}}},
      {.routes = brands_api::register_routes},
      {.routes = creations_api::register_routes},
      {.routes = gpu_api::register_routes,
       .tasks = {{StartPlace::gpu_reclaim, "gpu lease reclaim", reclaim_leases_task}},
       .stop = {StopPlace::app_leases, end_app_leases}},
      {.routes = runtime_api::register_routes, .stop = {StopPlace::local_runtime, stop_local_runtime}},
      {.routes = pull_api::register_routes},
      {.routes = llm_api::register_routes},
      {.routes = memory_api::register_routes},
      {.routes = mcp_api::register_routes, .stop = {StopPlace::mcp_servers, stop_mcp_servers}},
      {.routes = teams_api::register_routes},
      {.routes = packs_api::register_routes, .stop = {StopPlace::pack_installs, pause_pack_installs}},
      {.routes = storage_api::register_routes},
      {.routes = darovo_api::register_routes,
       .tasks = {{StartPlace::darovo_scheduler, "darovo scheduler", darovo_scheduler_task}},
       .stop = {StopPlace::darovo_flights, fail_open_flights}},
      {.routes = darovo_telegram::register_routes,
       .tasks = {{StartPlace::telegram_poll, "telegram poll", telegram_poll_task}}},
      {.routes = usage_api::register_routes,
       .tasks = {{StartPlace::usage_flush, "usage flush", flush_usage_task}},
       .stop = {StopPlace::usage_book, flush_usage_book}},
      {.routes = hosted_api::register_routes},
      {.routes = pallex_api::register_routes,
       .tasks = {{StartPlace::creation_jobs, "creation jobs", creation_job_task}},
       .stop = {StopPlace::creation_worker, stop_creation_worker}},
      {.routes = v1_api::register_routes},
      {.stop = {StopPlace::gateway, stop_gateway}},
      {.routes = gateway_link::register_routes,
       .tasks = {{StartPlace::gateway_link, "gateway link", gateway_link_task}}},
      // pallex: the image runtime has no routes of its own yet.
      {.stop = {StopPlace::image_runtime, stop_image_runtime}},
  };
  return table;
}

std::vector<const StartTask*> tasks_in_start_order() {
  std::vector<const StartTask*> out;
  for (const Module& m : modules()) {
    for (const StartTask& t : m.tasks) out.push_back(&t);
  }
  // A stable sort keeps table order for tasks that share a place. Catalog refresh comes first in
  // the table, yet gateway link, from one of the last rows, is moved to the front because its
  // place is the lowest.
  std::stable_sort(out.begin(), out.end(), [](const StartTask* a, const StartTask* b) { return a->place < b->place; });
  return out;
}

std::vector<const StopStep*> steps_in_stop_order() {
  std::vector<const StopStep*> out;
  for (const Module& m : modules()) {
    // Empty rows must be dropped before the sort: their zeroed place would put them among the
    // first steps, and stop_modules calls run without a null check.
    if (m.stop.run != nullptr) out.push_back(&m.stop);
  }
  std::stable_sort(out.begin(), out.end(), [](const StopStep* a, const StopStep* b) { return a->place < b->place; });
  return out;
}

std::unique_ptr<api::Router> modules_router(const std::shared_ptr<api::AppState>& state) {
  // The guard's context is built once from the state and moved into the lambda, so the port has to
  // be the bound one by the time the router is made.
  api::GuardContext context{.port = state->port, .clients = state->clients, .lifecycle = state->lifecycle};
  auto router = std::make_unique<api::Router>(
      state, [context = std::move(context)](api::Request& req) { return api::guard(context, req); });
  for (const Module& m : modules()) {
    if (m.routes != nullptr) m.routes(*router);
  }
  return router;
}

}  // namespace

std::unique_ptr<api::Router> start_modules(const std::shared_ptr<api::AppState>& state,
                                           const asio::any_io_executor& executor, const StartOptions& options) {
  // The order is sorted, so the first task past start_line splits it into two runs. As the table
  // stands, only gpu lease reclaim falls in the second; with no such task, after_line is the end
  // and the second spawn does nothing.
  auto order = tasks_in_start_order();
  auto after_line =
      std::find_if(order.begin(), order.end(), [](const StartTask* t) { return t->place > StartPlace::start_line; });
  auto spawn = [&](auto from, auto to) {
    // With tasks off both spawns do nothing, but the start line callback and the router below are
    // still reached.
    if (!options.tasks) return;
    for (auto it = from; it != to; ++it) runtime::spawn(executor, (*it)->entry(state), (*it)->name);
  };
  spawn(order.begin(), after_line);
  if (options.start_line) options.start_line();
  spawn(after_line, order.end());
  return modules_router(state);
}

// Walks the same sorted list as start_modules and puts kStartLine before the first task past the
// mark. With the present table that gives ten task names, then "start line", then "gpu lease
// reclaim".
std::vector<std::string_view> start_order() {
  std::vector<std::string_view> names;
  bool line = false;
  for (const StartTask* task : tasks_in_start_order()) {
    if (!line && task->place > StartPlace::start_line) {
      names.push_back(kStartLine);
      line = true;
    }
    names.push_back(task->name);
  }
  // Covers a table with no task after the mark, where the loop never meets the point to insert it;
  // the start line then comes last, as it does in start_modules.
  if (!line) names.push_back(kStartLine);
  return names;
}

// The steps return nothing, so no outcome is passed from one to the next. Each gets the state by
// reference, and the caller has to keep it alive until the last step, darovo_flights, is through.
void stop_modules(api::AppState& state) {
  for (const StopStep* step : steps_in_stop_order()) step->run(state);
}

}  // namespace tessivar::main
