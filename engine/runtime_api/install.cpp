/*
 * Starts an install of the local runtime and turns its progress into events. The route answers at
 * once and spawns the task; the task claims the `installing` flag, runs the installer with a
 * callback that publishes each stage, and gives the flag back. A failure goes out under the same
 * event name as the stages, so a listener follows one event from start to end.
 */
#include "runtime_api/install.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace tessivar::runtime_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kEvent = "runtime.install";

nlohmann::json stage_value(const ollama::RuntimeInstallStage& stage) {
  // There is one overload per stage and no catch-all, so a stage added to the variant does not
  // compile until it has a value here.
  struct Visit {
    nlohmann::json operator()(const ollama::InstallLinking&) const { return {{"stage", "linking"}}; }
    nlohmann::json operator()(const ollama::InstallDownloading& d) const {
      return {{"received", d.received},
              {"stage", "downloading"},
              {"total", d.total ? nlohmann::json(*d.total) : nlohmann::json(nullptr)}};
    }
    nlohmann::json operator()(const ollama::InstallExtracting&) const { return {{"stage", "extracting"}}; }
    nlohmann::json operator()(const ollama::InstallDone&) const { return {{"stage", "done"}}; }
  };
  return std::visit(Visit{}, stage);
}

void publish_failure(const runtime::EventBus& bus, std::string_view error) {
  runtime::publish(bus, kEvent, nlohmann::json{{"error", std::string(error)}, {"stage", "error"}});
}

// The route never waits for the install: the task reports through events.
asio::awaitable<api::Reply> post_runtime_install(api::AppState& state, const api::Caller&, api::Request&) {
  if (ollama::is_installed()) co_return api::json_reply({{"installed", true}});
  // This load only saves a needless task. Two requests can both get past it; the exchange inside
  // the task then settles which one installs, and the other reports a failure event.
  if (!state.runtime->installing.load())
    runtime::spawn(co_await asio::this_coro::executor, runtime_install_task(state.shared_from_this()),
                   "runtime install");
  co_return api::json_reply({{"installing", true}}, 202);
}

}  // namespace

void publish_runtime_install(const runtime::EventBus& bus, const ollama::RuntimeInstallStage& stage) {
  runtime::publish(bus, kEvent, stage_value(stage));
}

asio::awaitable<void> runtime_install_task(std::shared_ptr<api::AppState> state) {
  runtime::ActivityGuard job(state->lifecycle, runtime::ActivityGuard::Kind::Job);
  runtime::EventBus bus = state->events;
  // Only the task that set the flag clears it.
  if (state->runtime->installing.exchange(true)) {
    publish_failure(bus, kAlreadyInstalling);
    co_return;
  }
  auto installed = co_await ollama::install_runtime(
      *state->runtime_install, *state->data_move, state->runtime->pool,
      [bus](const ollama::RuntimeInstallStage& stage) { publish_runtime_install(bus, stage); });
  // The folder watch sees the program come as well; the installer's word
  // makes the next ask look whatever the watch saw.
  state->runtime->install.note_changed();
  // The flag is cleared before a failure is published, so a listener that retries on that event is
  // not turned away by this task's own flag.
  state->runtime->installing.store(false);
  if (!installed) publish_failure(bus, installed.error());
}

void register_install(api::Router& r) { r.post("/engine/v1/runtime/install", post_runtime_install); }

}  // namespace tessivar::runtime_api
