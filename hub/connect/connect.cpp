// The two ways in (probe, ensure_running) and what ensure_running does when
// the engine port is empty or held: start and wait, clear the port.
#include "connect/connect.hpp"

#include "account/config.hpp"
#include "base/ascii.hpp"
#include "base/programs.hpp"
#include "clients/clients.hpp"
#include "paths/paths.hpp"
#include "platform/proc_fs.hpp"
#include "platform/process.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace tessivar::connect {

namespace asio = boost::asio;

namespace {

// What every way in starts from: the app's client record, the engine's
// address and the backend the engine must share with the hub.
struct Start {
  std::string base;
  std::string backend;
  clients::Client client;

  EngineConnection connection() const { return {base, client.secret, client.app}; }
};

Result<Start, std::string> start_from(std::string_view app) {
  auto client = clients::ClientRegistry(paths::clients_dir()).register_app(app, false);
  if (!client) return Err(std::move(client).error());
  return Start{base_url(), account::auth_config_from_env().backend_url, std::move(*client)};
}

// The port written in `base` ("http://127.0.0.1:<port>"), else the default.
std::uint16_t port_of(std::string_view base) {
  auto scheme = base.find("://");
  std::string_view authority = scheme == std::string_view::npos ? base : base.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return programs::kDefaultPort;
  auto port = ascii::parse_u64(authority.substr(colon + 1), 65535);
  return port ? static_cast<std::uint16_t>(*port) : programs::kDefaultPort;
}

// Whether the program the hub would start reports a version above the one
// an Outdated engine answered. A program that reports none is not newer.
asio::awaitable<bool> offers_newer(std::string running, std::chrono::milliseconds limit) {
  auto exe = engine_exe();
  if (!exe) co_return false;
  auto offered = co_await engine_version(*exe, limit);
  auto ran = parse_version(running);
  auto newer = offered ? parse_version(*offered) : std::nullopt;
  co_return ran&& newer&&* ran < *newer;
}

}  // namespace

asio::awaitable<Result<std::optional<EngineConnection>, std::string>> probe(std::string app, ConnectTiming timing) {
  auto start = start_from(app);
  if (!start) co_return Err(std::move(start).error());
  PingOutcome outcome = co_await ping(start->base, app, start->client.secret, start->backend, timing);
  if (const auto* refused = std::get_if<Refused>(&outcome))
    co_return Err("The Tessivar Engine on " + start->base + " cannot be used: " + refused->reason + ".");
  if (std::holds_alternative<NotRunning>(outcome)) co_return std::optional<EngineConnection>();
  co_return std::optional<EngineConnection>(start->connection());
}

asio::awaitable<Result<EngineConnection, std::string>> ensure_running(std::string app, ConnectTiming timing) {
  // Before the ping: its verdict on a running engine compares it with the
  // newest build, which the install may be about to add.
  co_await wait_for_copy_install();
  auto start = start_from(app);
  if (!start) co_return Err(std::move(start).error());
  const std::string& secret = start->client.secret;
  PingOutcome outcome = co_await ping(start->base, app, secret, start->backend, timing);
  if (std::holds_alternative<Proved>(outcome)) co_return start->connection();

  std::optional<std::string> reason;
  if (const auto* refused = std::get_if<Refused>(&outcome)) reason = refused->reason;
  if (const auto* outdated = std::get_if<Outdated>(&outcome)) {
    // Replacing an old engine with a program that is no newer would end
    // the user's engine at every call and start the same version again.
    if (!co_await offers_newer(outdated->running, timing.version_limit)) co_return start->connection();
    reason = outdated->note;
  }
  if (reason) {
    auto cleared = co_await clear_port_conflict(start->base, app, secret, start->backend, *reason, timing);
    if (!cleared) co_return Err(std::move(cleared).error());
  }
  auto started = co_await start_and_wait(start->base, app, secret, start->backend, timing);
  if (!started) co_return Err(std::move(started).error());
  co_return start->connection();
}

asio::awaitable<Status<std::string>> start_and_wait(std::string base, std::string app, std::string secret,
                                                    std::string backend, ConnectTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  auto started = start_engine(ex);
  if (!started) co_return started;
  asio::steady_timer pause(ex);
  std::optional<std::string> refusal;
  for (int i = 0; i < timing.start_pings; ++i) {
    pause.expires_after(timing.start_pause);
    co_await pause.async_wait(asio::use_awaitable);
    PingOutcome outcome = co_await ping(base, app, secret, backend, timing);
    if (std::holds_alternative<Proved>(outcome) || std::holds_alternative<Outdated>(outcome)) co_return Ok{};
    const auto* refused = std::get_if<Refused>(&outcome);
    refusal = refused ? std::optional(refused->reason) : std::nullopt;
  }
  if (refusal) co_return Err("Tessivar Engine started but cannot be used: " + *refusal + ".");
  co_return Err(std::string("Tessivar Engine did not start. See ~/.tessivar/engine/logs/engine.log."));
}

asio::awaitable<Status<std::string>> clear_port_conflict(std::string base, std::string app, std::string secret,
                                                         std::string backend, std::string reason,
                                                         ConnectTiming timing) {
  const std::uint16_t port = port_of(base);
  std::string port_error = "Another program is using port " + std::to_string(port) +
                           ", so Tessivar cannot start its Engine (" + reason +
                           "). Close that program or restart the computer, then try again.";
  auto owner = port_owner(port);
  if (!owner) co_return Err(std::move(port_error));
  // Only an engine program is ended: whatever else holds the port is the
  // user's, and the message asks them to close it.
  auto exe = platform::read_proc_exe(static_cast<pid_t>(*owner));
  if (!exe || !platform::is_program(*exe, programs::kEngine)) co_return Err(std::move(port_error));
  process::kill_tree(*owner);

  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < timing.release_pings; ++i) {
    if (i > 0) {
      pause.expires_after(timing.release_pause);
      co_await pause.async_wait(asio::use_awaitable);
    }
    PingOutcome outcome = co_await ping(base, app, secret, backend, timing);
    if (std::holds_alternative<NotRunning>(outcome)) co_return Ok{};
  }
  co_return Err(std::move(port_error));
}

}  // namespace tessivar::connect
