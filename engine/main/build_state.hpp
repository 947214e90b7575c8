// build_state: the one place the engine's shared state is assembled, each
// store built once and in the start-up order. Serve and the test engine both
// call it, so tests run on the stores serve runs.
#pragma once

#include "account/config.hpp"
#include "api/fwd.hpp"
#include "darovo_api/queue.hpp"
#include "mcp/manager.hpp"
#include "ollama/install.hpp"
#include "ollama/supervisor.hpp"
#include "runtime/events.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace tessivar::platform {
class CredentialStore;
}

namespace tessivar::main {

// What differs between a serving engine and a test engine; files come from
// the data folder of the current HOME in both.
struct StateSettings {
  std::uint16_t port = 0;  // the port actually bound
  std::optional<std::uint64_t> idle_limit_secs;
  std::uint64_t started_at = 0;  // Unix ms
  account::AuthConfig auth;
  std::shared_ptr<platform::CredentialStore> credentials;
  // The catalog verification key as Base64 text; nullopt: the build's own.
  std::optional<std::string> catalog_key;
  runtime::EventBus events;
  boost::asio::any_io_executor executor;
  // The I/O threads the gateway's connections go to (api::Server::bind).
  std::vector<boost::asio::any_io_executor> threads;
  // Must be set: the runtime's child is spawned there.
  boost::asio::thread_pool* blocking = nullptr;
  ollama::StartTiming runtime_timing = {};
  // The runtime download's settings; nullopt: the build's own.
  std::optional<ollama::InstallSettings> runtime_install;
  // The MCP servers' stop waits.
  mcp::McpTiming mcp_timing = {};
  // The waits of flights in the air.
  darovo_api::FlightTiming flight_timing = {};
  // The gateway listener's wait before it tries a taken port again.
  std::chrono::milliseconds gateway_bind_retry{10'000};
};

std::shared_ptr<api::AppState> build_state(StateSettings settings);

}  // namespace tessivar::main
