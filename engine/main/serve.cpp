#include "main/serve.hpp"

#include "account/account.hpp"
#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "base/os_error.hpp"
#include "base/programs.hpp"
#include "files/log.hpp"
#include "main/build_state.hpp"
#include "main/last_stop.hpp"
#include "main/modules.hpp"
#include "paths/paths.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/credential_store.hpp"
#include "platform/fd.hpp"
#include "platform/helper_groups.hpp"
#include "platform/orphans.hpp"
#include "platform/process.hpp"
#include "platform/run_mark.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "storage/move_record.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tessivar::main {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::optional<std::uint64_t> parse_setting(const char* text, std::uint64_t max) {
  if (text == nullptr) return std::nullopt;
  return ascii::parse_u64(text, max);
}

namespace {

// How long the end of the process waits for replies already in the making
// (the hub's shutdown answer among them), and for the open streams to write
// out the events already published.
constexpr std::chrono::milliseconds kReplyFlushLimit{2000};

// Under the engine folder: the process groups of the helpers (MCP servers,
// runners, adopted orphans) while they run.
constexpr const char* kHelperGroupsFile = "helper-groups.json";

struct Settings {
  std::uint16_t port = programs::kDefaultPort;
  bool stay = false;
  std::uint64_t idle_secs = kDefaultIdleSecs;
};

// The server's run as a way out: its reason tells a clean end from an error.
asio::awaitable<std::string> serve_until_end(api::Server& server, std::shared_ptr<const api::Router> router) {
  try {
    co_await server.serve(std::move(router));
  } catch (const std::exception& e) { co_return std::string("server stopped: error: ") + e.what(); }
  co_return std::string("server stopped: the listener closed without error");
}

// Completes at the first SIGINT or SIGTERM with its reason text: "ctrl-c"
// for the console's interrupt, the signal's name for a termination asked by
// someone else (a service manager, kill), so the log tells them apart. At
// once with "ctrl-c" when neither can be listened for, so such an engine
// stops rather than serving unstoppable.
asio::awaitable<std::string> interrupted(asio::signal_set& signals, bool installed) {
  if (!installed) co_return std::string("ctrl-c");
  const int number = co_await signals.async_wait(asio::use_awaitable);
  co_return std::string(number == SIGTERM ? "SIGTERM" : "ctrl-c");
}

// Waits for the first way out and gives its reason text. The losers are
// cancelled; the server's run closes its listening socket as it ends.
asio::awaitable<std::string> wait_for_stop(api::AppState& state, api::Server& server,
                                           std::shared_ptr<const api::Router> router, asio::signal_set& signals,
                                           bool installed) {
  auto outcome = co_await (serve_until_end(server, std::move(router)) || runtime::watch_idle(state.lifecycle) ||
                           state.shutdown.wait() || interrupted(signals, installed));
  switch (outcome.index()) {
    case 0: co_return std::get<0>(outcome);
    case 1: co_return std::string("idle");
    case 2: co_return std::string("requested by the Hub");
    default: co_return std::get<3>(outcome);
  }
}

std::string start_line(const Settings& settings) {
  return "started on 127.0.0.1:" + std::to_string(settings.port) + ", pid " + std::to_string(::getpid()) +
         ", idle exit " + (settings.stay ? std::string("off") : std::to_string(settings.idle_secs) + "s");
}

// Winds down what holds processes, downloads, leases and files, in the
// module table's stop order; no step looks at the outcome of an earlier one.
void stop_sequence(api::AppState& state, const std::string& reason) {
  runtime::publish(state.events, "engine.stopping", nlohmann::json{{"reason", reason}});
  stop_modules(state);
  // Last: what the steps above ended may have left orphans behind, and
  // what left every group and session of ours, of this run or of a run that
  // is gone, is found by its mark.
  process::end_orphans();
  process::run_mark::end_left(true);
  last_stop::record_clean(paths::engine_dir() / last_stop::kFile, process::run_mark::this_run());
  log("stopped (" + reason + ")");
}

// Ends the process once the replies in the making and the events already
// published (engine.stopping among them) are on the wire, each wait bounded;
// background tasks are not waited for.
[[noreturn]] void end_process(const api::AppState& state, const api::Server& server) {
  auto deadline = std::chrono::steady_clock::now() + kReplyFlushLimit;
  while (!runtime::all_handled(state.events) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  server.wait_for_replies(kReplyFlushLimit);
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

int serve(bool stay) {
  // A write to an MCP server that has ended must fail with EPIPE, not end
  // the engine; set before the runtime's threads exist.
  platform::ignore_broken_pipe();
  // A few hundred MCP servers need more than the default 1,024 descriptors.
  platform::raise_descriptor_limit();
  // Only the helpers get this run's mark: a mark this process inherited
  // would reach the apps and the hub it starts and tie them to a run not ours.
  ::unsetenv(std::string(process::run_mark::kVariable).c_str());
  Settings settings;
  settings.stay = stay;
  auto asked = static_cast<std::uint16_t>(
      parse_setting(std::getenv("TESSIVAR_ENGINE_PORT"), 65535).value_or(programs::kDefaultPort));

  // The port comes before anything else touches the machine, so a second
  // engine ends without disturbing the first.
  runtime::Runtime rt;
  auto server = api::Server::bind(rt.io().get_executor(), asked, {}, rt.threads());
  if (!server) {
    log("port " + std::to_string(asked) + " is taken (" + server.error() + "); another Engine is probably running");
    return 0;
  }
  // With port 0 the system picks one; everything that names the port (Host
  // check, status, start line) uses the one actually bound.
  settings.port = (*server)->port();

  // Helpers that a child leaves behind come to us rather than to init, so
  // they are reaped as they end and ended with our stop.
  if (!process::adopt_orphans()) log("orphaned helpers of child processes go to init: " + os_error::last());
  // A move that a killed engine left half done is undone (or finished)
  // before anything looks at the folders it moved.
  if (auto cut = storage::finish_cut_move()) log(*cut);
  // The scans of /proc for leftovers (programs under the runtime folder, and
  // what the helpers of a run that died without its stop left, by group and
  // by mark) run beside the loading of the stores, which start no process;
  // they end before any task or route could start the runtime or a helper.
  // After a clean stop there is nothing to find: that stop ended it all.
  std::future<void> leftovers = std::async(std::launch::async, [folder = paths::runtime_dir(), &rt] {
    const auto record = paths::engine_dir() / last_stop::kFile;
    const bool clean = last_stop::was_clean(record);
    last_stop::record_running(record, process::run_mark::this_run());
    if (!clean) {
      process::kill_under(folder);
      process::run_mark::end_left(false);
    }
    process::helper_groups::open(paths::engine_dir() / kHelperGroupsFile, rt.pool(), !clean);
  });
  settings.idle_secs = parse_setting(std::getenv("TESSIVAR_ENGINE_IDLE_SECS"), UINT64_MAX).value_or(kDefaultIdleSecs);

  std::uint64_t started_at = clock::unix_ms();
  // Chosen at the first secret: most starts read none, and the choice loads
  // the Secret Service client and may wait for the bus.
  auto credentials = platform::credential_store_at_first_use();
  std::shared_ptr<api::AppState> state = build_state(StateSettings{
      .port = settings.port,
      .idle_limit_secs = settings.stay ? std::nullopt : std::optional<std::uint64_t>(settings.idle_secs),
      .started_at = started_at,
      .auth = account::auth_config_from_env(),
      .credentials = std::move(credentials),
      .catalog_key = std::nullopt,
      .events = runtime::EventBus(runtime::kBusCapacity),
      .executor = rt.io().get_executor(),
      .threads = rt.threads(),
      .blocking = &rt.pool(),
  });

  // Listening starts before the start line, so an interrupt sent by someone
  // who saw the line takes the stop path rather than killing the process.
  asio::signal_set signals(rt.io());
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  bool installed = !ec;

  leftovers.get();
  runtime::spawn(rt.io().get_executor(), process::reap_orphans_as_they_end(rt.pool()), "orphan reaper");
  std::shared_ptr<const api::Router> router =
      start_modules(state, rt.io().get_executor(),
                    StartOptions{.tasks = true, .start_line = [&settings] { log(start_line(settings)); }});
  std::promise<std::string> stopped;
  // One strand for the four ways out: the first to finish cancels the others.
  asio::co_spawn(asio::make_strand(rt.io()), wait_for_stop(*state, **server, router, signals, installed),
                 [&stopped](std::exception_ptr error, std::string reason) {
                   if (error) reason = "server stopped: the wait failed";
                   stopped.set_value(std::move(reason));
                 });
  rt.start();
  std::string reason = stopped.get_future().get();
  stop_sequence(*state, reason);
  end_process(*state, **server);
}

}  // namespace tessivar::main
